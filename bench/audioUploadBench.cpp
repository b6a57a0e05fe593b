// Decoding while uploading, against the decoder alone: a 10-minute MP3 and
// a 10-minute Ogg Vorbis file are sent to a freshly started Velserver with
// putTrack over loopback (timed from the command to the reply of the
// closeSession that finishes the track), and the same decoder with the
// same arguments decodes the same file from disk into a file in the same
// run. Prints the best of a few rounds of each and the ratio.
//
// Usage: audioUploadBench [minutes] [rounds]   (defaults 10 and 5)
// VERBOSE=1 prints each upload's putTrack and closeSession times; KEEP=1
// leaves the server's directory (configuration, log) in /tmp.
#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool run(const std::string& command) { return system(command.c_str()) == 0; }

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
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
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A minimal protocol client: whole lines, final replies start with OK or ERR.
class Client {
 public:
  explicit Client(int descriptor) : descriptor_(descriptor) {}
  ~Client() { close(descriptor_); }
  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = write(descriptor_, data.data() + sent, data.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  std::string reply() {
    for (;;) {
      size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
      }
      char piece[4096];
      ssize_t n = read(descriptor_, piece, sizeof piece);
      if (n <= 0) return "<closed>";
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }
  std::string command(const std::string& line, const std::string& data = "") {
    if (!send(line + "\n") || !send(data)) return "<closed>";
    return reply();
  }

 private:
  int descriptor_;
  std::string buffer_;
};

struct Server {
  std::string dir;
  int port = 0;
  pid_t pid = -1;

  bool start() {
    char pattern[] = "/tmp/vel-audio-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    for (const char* sub : {"etc", "spool", "log", "home", "export", "default_files", "emulator"}) {
      mkdir((dir + "/" + sub).c_str(), 0755);
    }
    port = freePort();
    std::ostringstream config;
    config << "portNo = " << port << "\nlogLevel = 2\nspoolDir = " << dir << "/spool\nlogDir = " << dir
           << "/log\nhomeDir = " << dir << "/home\nexportDir = " << dir << "/export\ndefaultFilesDir = " << dir
           << "/default_files\nuser = " << getpwuid(getuid())->pw_name
           << "\ngroup = " << getgrgid(getgid())->gr_name
           << "\nsimulation = on\ncdrecordPath = " VEL_BUILD_DIR "/tools/emulator/cdrecord\n"
              "setSchedulerPath = " VEL_BUILD_DIR "/tools/setScheduler/setScheduler\n"
              "verify = off\nDVDSupport = off\nremoveSessions = on\nmaxMBytesPerSession = 2000\n"
              "maxMBytesInSpoolDir = 20000\n";
    writeFile(dir + "/etc/config", config.str());
    writeFile(dir + "/etc/accounts", "");
    pid = fork();
    if (pid == 0) {
      setenv("VelserverConfig", (dir + "/etc/config").c_str(), 1);
      setenv("pidFile", (dir + "/Velserver.pid").c_str(), 1);
      setenv("VEL_EMULATOR_DIR", (dir + "/emulator").c_str(), 1);
      freopen((dir + "/stdout").c_str(), "w", stdout);
      freopen((dir + "/stderr").c_str(), "w", stderr);
      execl(VEL_BINARY, VEL_BINARY, "--fg", "--stdout", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int s = connectTo(port);
      if (s >= 0) {
        Client probe(s);
        std::string greeting = probe.command("VelP");
        if (greeting == "OK connected") return true;
        if (i % 40 == 39) fprintf(stderr, "greeting: %s\n", greeting.c_str());
      }
      usleep(50000);
    }
    return false;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (getenv("KEEP") == nullptr && !dir.empty()) run("rm -rf '" + dir + "'");
  }
};

// One upload of `data` as a track of `type`, timed up to the end of the
// session that closes the track. Returns seconds, or -1 on failure.
double upload(Server& server, const std::string& type, const std::string& data) {
  int s = connectTo(server.port);
  if (s < 0) return -1;
  Client client(s);
  if (client.command("VelP") != "OK connected" || client.command("newSession").rfind("OK", 0) != 0) return -1;
  Clock::time_point start = Clock::now();
  std::string stored = client.command("putTrack " + type + " " + std::to_string(data.size()), data);
  double storedSeconds = secondsSince(start);
  std::string closed = client.command("closeSession");
  double seconds = secondsSince(start);
  if (getenv("VERBOSE") != nullptr) {
    fprintf(stderr, "putTrack %.3f s, with closeSession %.3f s\n", storedSeconds, seconds);
  }
  if (stored != "OK file stored" || closed.rfind("OK", 0) != 0) {
    fprintf(stderr, "upload of %s failed: %s / %s\n", type.c_str(), stored.c_str(), closed.c_str());
    return -1;
  }
  client.command("quit");
  return seconds;
}

double decodeAlone(const std::string& decoder, const std::string& file, const std::string& out) {
  Clock::time_point start = Clock::now();
  bool ok = run(decoder + " < '" + file + "' > '" + out + "'");
  double seconds = secondsSince(start);
  long long size = 0;
  struct stat status;
  if (stat(out.c_str(), &status) == 0) size = status.st_size;
  unlink(out.c_str());
  return ok && size > 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? atoi(argv[1]) : 10;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (minutes <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [minutes] [rounds]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Server server;
  if (!server.start()) {
    fprintf(stderr, "the server did not start:\n%s%s", readFile(server.dir + "/stdout").c_str(),
            readFile(server.dir + "/stderr").c_str());
    return 1;
  }
  std::string fixtures = server.dir + "/export/";
  std::string tone = fixtures + "tone.wav";
  printf("making %d minutes of audio as MP3 and Ogg ...\n", minutes);
  fflush(stdout);
  // Two tones and a little noise, so that the encoders have work to do.
  if (!run("sox -n -r 44100 -b 16 -c 2 '" + tone + "' synth " + std::to_string(minutes * 60) +
           " sine 440 sine 660 whitenoise vol 0.3 2>/dev/null") ||
      !run("lame --quiet -b 128 '" + tone + "' '" + fixtures + "tone.mp3'") ||
      !run("oggenc -Q -q 4 '" + tone + "' -o '" + fixtures + "tone.ogg'")) {
    fprintf(stderr, "cannot make the fixtures (sox, lame, oggenc)\n");
    return 1;
  }
  unlink(tone.c_str());

  struct Case {
    const char* type;
    const char* file;
    const char* decoder;
  } cases[] = {
      {"mp3", "tone.mp3", "mpg123 -q -r 44100 -s --stereo -"},
      {"ogg", "tone.ogg", "ogg123 -d raw -f - -q -"},
  };
  printf("%-4s %10s %14s %14s %8s\n", "type", "input MB", "decoder s", "putTrack s", "ratio");
  int status = 0;
  for (const Case& c : cases) {
    std::string file = fixtures + c.file;
    std::string data = readFile(file);
    double alone = 1e9, uploaded = 1e9;
    for (int round = 0; round < rounds; round++) {
      double a = decodeAlone(c.decoder, file, server.dir + "/spool/alone.raw");
      double u = upload(server, c.type, data);
      if (a < 0 || u < 0) {
        status = 1;
        break;
      }
      alone = std::min(alone, a);
      uploaded = std::min(uploaded, u);
    }
    if (status != 0) break;
    printf("%-4s %10.1f %14.3f %14.3f %8.3f\n", c.type, data.size() / 1e6, alone, uploaded, uploaded / alone);
  }
  return status;
}
