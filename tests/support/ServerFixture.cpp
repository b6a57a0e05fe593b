/*
 * Gives tests a server process to run against and the means to watch it from outside. A
 * ServerProcess picks a reserved port, writes a configuration into its own temporary folder, and
 * on start() forks and executes the server with output going to files there. Readiness, output and
 * exit are all found by polling through waitUntil. The socket helpers talk to the server as a
 * client would, and the /proc readers count its descriptors, threads, sockets and children.
 */
#include "support/ServerFixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/PathOps.h"

namespace vel::test {

TempDir::TempDir() {
  path_ = makeTempDir("velserver-test-");
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_.c_str());
}

namespace {

// Port and address go in network byte order. The functions that bind replace the address with
// INADDR_ANY and keep the rest.
sockaddr_in loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string callerUser() {
  // Goes by the effective id, the one that decides what this process may do. An id without an
  // entry in the user database gives "root".
  struct passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

std::string callerGroup() {
  struct group* entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "root";
}

}  // namespace

namespace {

// A port the system calls free now, or -1.
int unboundPort() {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port at bind; getsockname then tells which one it took.
  sockaddr_in address = loopback(0);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = -1;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  close(descriptor);
  return port;
}

// Reserves `port` for the rest of this process: a lock on a file named
// after it in a folder every test program shares (the page tests' harness
// does the same). The lock's descriptor stays open on purpose; the lock
// ends with the process. False when another open file (of this process or
// another) holds the lock. Where the folder cannot be used, every port
// counts as reserved: the check below is then as before.
bool reservePort(int port) {
  static const std::string folder = tempRoot() + "/velserver-test-ports";
  // The umask trims the mode given to mkdir, so chmod sets it again in full: test programs of
  // other users must be able to create their lock files here too. Only the program that created
  // the folder does this.
  if (mkdir(folder.c_str(), 01777) == 0) chmod(folder.c_str(), 01777);
  // One file per port, so port 40123 locks the file "40123". Close-on-exec keeps an executed
  // program from inheriting the descriptor, and with it the lock, beyond the life of this process.
  int descriptor = open((folder + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return true;
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
  close(descriptor);
  return false;
}

}  // namespace

// The system's free port is only free at the moment of the check; the
// server binds it later. Two test programs side by side could be handed the
// same port in between, and the second server would wait for it; the
// reservation makes every port go to one test program only.
int freePort() {
  // A port locked elsewhere costs one attempt and another is asked for. After 100 refusals the
  // last line hands out a port without a reservation.
  for (int attempt = 0; attempt < 100; attempt++) {
    int port = unboundPort();
    if (port < 0 || reservePort(port)) return port;
  }
  return unboundPort();
}

int listenOn(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Returns a listening descriptor that the caller must close, or -1 when the port is already
  // taken.
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(descriptor, 5) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

int connectTo(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool sendAll(int descriptor, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test program. A send may take only part of the data, so the loop goes on from
    // `sent`.
    ssize_t n = send(descriptor, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The timeout starts anew after every piece, so it limits the silence and not the whole read.
// `closed` becomes true on end of stream or a read error and stays false when the time ran out,
// which lets a caller tell a quiet peer from one that has gone.
std::string readAvailable(int descriptor, int timeoutMs, bool* closed) {
  std::string received;
  if (closed != nullptr) *closed = false;
  for (;;) {
    pollfd entry = {descriptor, POLLIN, 0};
    int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received;
    char piece[4096];
    ssize_t n = read(descriptor, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return received;
    }
    received.append(piece, static_cast<size_t>(n));
  }
}

// Reads to the end of the stream without asking for a size, which suits /proc files, whose
// reported size is 0. A file that cannot be opened gives "", and the /proc readers below rely on
// that for processes that have ended.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool fileExists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a symbolic link with a missing target still counts as
  // existing.
  return lstat(path.c_str(), &info) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep. It may have side effects, as the waitpid calls do, and is not
// called again once it has returned true.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Entries of a /proc directory other than "." and "..", or -1.
int countEntries(const std::string& path) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(directory);
  return count;
}

}  // namespace

// Asked about the calling process itself, the count includes the descriptor opendir holds during
// the scan.
int openDescriptors(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

int threadsOf(pid_t pid) {
  int count = countEntries("/proc/" + std::to_string(pid) + "/task");
  // A process that is gone counts as having 0 threads, unlike openDescriptors, which gives -1.
  return count < 0 ? 0 : count;
}

std::string procStatus(pid_t pid, const std::string& name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. The value starts after the colon and a tab: for
    // "SigPnd" that is index 8 of "SigPnd:", tab, digits.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

bool signalsDelivered(pid_t pid) {
  // The kernel prints each pending set as 16 hex digits, one bit per signal. For a vanished
  // process procStatus gives "", which does not match, so the answer is false.
  const std::string none = "0000000000000000";
  return procStatus(pid, "ShdPnd") == none && procStatus(pid, "SigPnd") == none;
}

bool noZombieChildren(pid_t parent) {
  // Looks at direct children only; a parent without children passes.
  for (const ChildProcess& child : childrenOf(parent)) {
    if (child.zombie) return false;
  }
  return true;
}

int openSockets(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlink adds no terminating zero, hence the explicit length below. A socket's link reads
    // like "socket:[12345]"; longer targets are cut at 63 bytes, which does not affect the prefix
    // test.
    ssize_t length = readlink((path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, length).rfind("socket:", 0) == 0) count++;
  }
  closedir(directory);
  return count;
}

std::vector<ChildProcess> childrenOf(pid_t parent) {
  std::vector<ChildProcess> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // The process may end between readdir and this read; the text is then empty, has no
    // parenthesis, and the entry is skipped.
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = stat.find('(');
    // A program name may itself hold spaces and parentheses, so it runs from the first "(" to the
    // last ")". From "812 (a) b) S 40" come the name "a) b", state S and parent 40.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    found.push_back({stat.substr(open + 1, close - open - 1), state == 'Z', atoi(entry->d_name)});
  }
  closedir(proc);
  return found;
}

ServerProcess::ServerProcess(const ServerSetup& setup)
    : port_(freePort()),
      arguments_(setup.arguments),
      environment_(setup.environment),
      launcher_(setup.launcher),
      pid_(-1) {
  for (const char* sub : {"etc", "spool", "log", "home", "export", "default_files"}) {
    mkdir((dir_ / sub).c_str(), 0755);
  }
  std::ostringstream text;
  text << "portNo = " << port_ << "\n"
       << "logLevel = " << setup.logLevel << "\n"
       << "user = " << (setup.user.empty() ? callerUser() : setup.user) << "\n"
       << "group = " << (setup.group.empty() ? callerGroup() : setup.group) << "\n"
       << "spoolDir = " << (dir_ / "spool") << "\n"
       << "logDir = " << (dir_ / "log") << "\n"
       << "homeDir = " << (dir_ / "home") << "\n"
       << "exportDir = " << (dir_ / "export") << "\n"
       << "defaultFilesDir = " << (dir_ / "default_files") << "\n";
  if (!setup.debug.empty()) text << "debug = " << setup.debug << "\n";
  // Added word for word at the end, so it must bring its own line breaks.
  text << setup.extraConfig;
  writeFile(configPath(), text.str());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid after it gets its answer. It
    // must run before dir_ is removed, and does: members are destroyed after this body.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::start() {
  std::string config = configPath();
  std::string pidFile = pidFilePath();
  std::string out = dir_ / "stdout";
  std::string err = dir_ / "stderr";
  std::vector<char*> argv;
  // The launcher's words come first, then the server binary, then its arguments. execv does not
  // search PATH, so a launcher has to be given by its path. The pointers lead into the member
  // strings, which stay unchanged until the exec.
  for (std::string& word : launcher_) argv.push_back(word.data());
  argv.push_back(const_cast<char*>(VEL_BINARY));
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Emptied before the fork, so that a restart's readiness check never
  // sees the previous run's output.
  for (const std::string& file : {out, err}) writeFile(file, "");
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setenv("VelserverConfig", config.c_str(), 1);
    setenv("pidFile", pidFile.c_str(), 1);
    // Set last and with overwriting on, so a test's own entries can replace the two above.
    for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
    int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(outFile, 1);
    dup2(errFile, 2);
    // Closes what the test program has open, so the server does not keep its sockets or files
    // alive. outFile and errFile go too; their copies live on as 1 and 2.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

bool ServerProcess::startAndWaitReady(int timeoutMs) {
  const char* ready = "waiting for request...";
  return start() && waitUntil(
                        [&] {
                          // The message counts in either place, standard output or the log file. A
                          // server that dies early is not noticed here: the wait then lasts the
                          // full timeout.
                          return output().find(ready) != std::string::npos ||
                                 readFile(logFilePath()).find(ready) != std::string::npos;
                        },
                        timeoutMs);
}

bool ServerProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return output().find(text) != std::string::npos; }, timeoutMs);
}

bool ServerProcess::waitForLogFile(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return readFile(logFilePath()).find(text) != std::string::npos; },
                   timeoutMs);
}

int ServerProcess::waitForExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = -1;
  // The status is handed on as waitpid gives it, so exit code 1 arrives as 256 and callers need
  // WIFEXITED and WEXITSTATUS. After a timeout pid_ is kept, so a later call can wait again and
  // the destructor can still kill the process.
  bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!ended) return -1;
  pid_ = -1;
  return status;
}

int ServerProcess::stop(int signal, int timeoutMs) {
  if (pid_ <= 0) return -1;
  // Sends only the signal asked for; a server that outlasts the timeout is left running and -1
  // returned.
  kill(pid_, signal);
  return waitForExit(timeoutMs);
}

}  // namespace vel::test
