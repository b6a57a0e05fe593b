// SandboxRun: runs a program in the file system and capability sandbox of
// the server's systemd unit, for the tests on machines where systemd
// cannot start the unit itself (no systemd as process 1):
//
//   SandboxRun UNIT-FILE [--rw PATH | --rw-env VARIABLE LEVELS | --ro PATH]... -- PROGRAM ARGUMENTS
//
// From the unit it takes ProtectSystem=strict (the whole tree read-only
// but /dev, /proc and /sys), ProtectHome=tmpfs (an empty /home),
// PrivateTmp=yes (an empty /tmp), CapabilityBoundingSet=, and as a
// system call filter SystemCallFilter= (the groups expanded by
// `systemd-analyze syscall-filter`, so they are the ones systemd would
// apply), SystemCallErrorNumber=, SystemCallArchitectures=native and
// RestrictAddressFamilies= (socket() of another family fails); the unit's
// ReadWritePaths= name the installed folders, which a test server keeps
// elsewhere: the --rw paths (or the folder LEVELS above the path in
// $VARIABLE) stay writable in their place, --ro paths (the build tree)
// stay readable in their place, even under /tmp or /home. A directive
// with another value than these is refused (exit 125), so the test fails
// when the unit changes and this program no longer follows it. Not
// reproduced: the device policy (a control group's), the namespace and
// personality locks and the kernel protections, which need systemd. Root
// only; exits 125 when the sandbox cannot be set up.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The capabilities by number, as <linux/capability.h> numbers them.
const char* const kCapabilities[] = {
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_SETPCAP",
    "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",
    "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN",
    "CAP_SYS_BOOT",
    "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG",
    "CAP_MKNOD",
    "CAP_LEASE",
    "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN",
    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ",
    "CAP_PERFMON",
    "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};
constexpr int kCapabilityCount = sizeof kCapabilities / sizeof kCapabilities[0];

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "SandboxRun: %s: %s\n", what.c_str(), errno != 0 ? strerror(errno) : "refused");
  _exit(125);
}

// The [Service] directives of the unit: name to the values of its lines.
std::map<std::string, std::vector<std::string>> serviceDirectives(const char* path) {
  std::ifstream unit(path);
  if (!unit) fail(std::string("cannot read ") + path);
  std::map<std::string, std::vector<std::string>> directives;
  std::string line;
  bool service = false;
  while (std::getline(unit, line)) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    size_t equals = line.find('=');
    if (!service || line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    directives[line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return directives;
}

void require(std::map<std::string, std::vector<std::string>>& directives, const char* name,
             const char* value) {
  errno = 0;
  if (directives[name] != std::vector<std::string>{value})
    fail(std::string("the unit's ") + name + " is not " + value);
}

int mountSetattr(const char* path, unsigned long long set, unsigned long long clear) {
  struct mount_attr attributes = {};
  attributes.attr_set = set;
  attributes.attr_clr = clear;
  return static_cast<int>(
      syscall(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &attributes, sizeof attributes));
}

void makePath(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) return;
  }
}

struct Carried {
  std::string path;
  bool writable;
  int tree = -1;
};

// A detached copy of the mounts at the path, taken in the new namespace
// before the tree changes, moved into place after.
void copyTree(Carried& carried) {
  carried.tree = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, carried.path.c_str(),
                                          OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  if (carried.tree < 0) fail("cannot copy the mounts at " + carried.path);
}

void moveInPlace(const Carried& carried) {
  makePath(carried.path);
  if (syscall(SYS_move_mount, carried.tree, "", AT_FDCWD, carried.path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) !=
      0) {
    fail("cannot mount " + carried.path);
  }
  unsigned long long readOnly = MOUNT_ATTR_RDONLY;
  if (mountSetattr(carried.path.c_str(), carried.writable ? 0 : readOnly, carried.writable ? readOnly : 0) !=
      0) {
    fail("cannot set the mode of " + carried.path);
  }
  close(carried.tree);
}

void keepCapabilities(const std::string& list) {
  std::set<std::string> kept;
  std::istringstream words(list);
  std::string word;
  while (words >> word) kept.insert(word);
  for (const std::string& name : kept) {
    bool known = false;
    for (const char* capability : kCapabilities) known = known || name == capability;
    errno = 0;
    if (!known) fail("unknown capability " + name);
  }
  for (int capability = 0; capability <= 63; capability++) {
    bool keep = capability < kCapabilityCount && kept.count(kCapabilities[capability]) > 0;
    if (keep || prctl(PR_CAPBSET_READ, capability) != 1) continue;
    if (prctl(PR_CAPBSET_DROP, capability) != 0)
      fail(std::string("cannot drop capability ") + std::to_string(capability));
  }
}

struct SyscallName {
  const char* name;
  int number;
};

// Every system call this machine's headers name.
const SyscallName kSyscalls[] = {
#include "SyscallNames.inc"
};

#if defined(__x86_64__)
constexpr unsigned kNativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kNativeArchitecture = 0;
#endif

// What `systemd-analyze syscall-filter GROUP` lists, one entry a word.
std::vector<std::string> groupEntries(const std::string& group) {
  int ends[2];
  if (pipe(ends) != 0) fail("pipe");
  pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    close(ends[0]);
    execl("/usr/bin/systemd-analyze", "systemd-analyze", "syscall-filter", group.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  std::string text;
  char piece[4096];
  ssize_t n;
  while ((n = read(ends[0], piece, sizeof piece)) > 0) text.append(piece, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  errno = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("systemd-analyze syscall-filter " + group);
  std::vector<std::string> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The group's own name stands unindented; its entries are indented.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    std::istringstream words(line);
    std::string word;
    if (words >> word && word[0] != '#') entries.push_back(word);
  }
  return entries;
}

// The system calls a filter word names: a call, or a group expanded.
void expand(const std::string& word, std::set<std::string>& names, std::set<std::string>& groups) {
  if (word[0] != '@') {
    names.insert(word);
    return;
  }
  if (!groups.insert(word).second) return;
  for (const std::string& entry : groupEntries(word)) expand(entry, names, groups);
}

// The calls the unit's SystemCallFilter= lines allow: a line adds its
// calls, a line starting with "~" takes its calls away.
std::set<std::string> allowedCalls(const std::vector<std::string>& lines) {
  std::set<std::string> allowed;
  errno = 0;
  if (lines.empty() || lines[0][0] == '~') fail("the unit's first SystemCallFilter is not an allow list");
  for (const std::string& line : lines) {
    bool removes = line[0] == '~';
    std::set<std::string> names, groups;
    std::istringstream words(removes ? line.substr(1) : line);
    std::string word;
    while (words >> word) expand(word, names, groups);
    for (const std::string& name : names) {
      if (removes) {
        allowed.erase(name);
      } else {
        allowed.insert(name);
      }
    }
  }
  return allowed;
}

std::vector<int> families(const std::vector<std::string>& lines) {
  static const std::pair<const char*, int> kFamilies[] = {
      {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_UNIX", AF_UNIX}};
  std::vector<int> allowed;
  errno = 0;
  if (lines.size() != 1) fail("the unit has no single RestrictAddressFamilies");
  std::istringstream words(lines[0]);
  std::string word;
  while (words >> word) {
    bool known = false;
    for (const auto& [name, family] : kFamilies) {
      if (word == name) {
        allowed.push_back(family);
        known = true;
      }
    }
    if (!known) fail("address family " + word + " is not known here");
  }
  return allowed;
}

int errorNumber(const std::vector<std::string>& lines) {
  errno = 0;
  if (lines != std::vector<std::string>{"EPERM"}) fail("the unit's SystemCallErrorNumber is not EPERM");
  return EPERM;
}

// The filter: the native architecture only, socket() of the allowed
// families only, the allowed calls; everything else fails with `error`.
void installFilter(const std::set<std::string>& calls, const std::vector<int>& allowedFamilies, int error) {
  errno = 0;
  if (kNativeArchitecture == 0) fail("no native architecture known for the filter");
  std::vector<sock_filter> program;
  auto add = [&](sock_filter instruction) { program.push_back(instruction); };
  const unsigned allow = SECCOMP_RET_ALLOW;
  const unsigned deny = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArchitecture, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, deny));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 calls share the architecture: not native.
  add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
  add(BPF_STMT(BPF_RET | BPF_K, deny));
#endif
  unsigned char socketBlock = static_cast<unsigned char>(2 * allowedFamilies.size() + 2);
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, socketBlock));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  for (int family : allowedFamilies) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(family), 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, allow));
  }
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT));
  for (const SyscallName& call : kSyscalls) {
    if (calls.count(call.name) == 0) continue;
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, allow));
  }
  add(BPF_STMT(BPF_RET | BPF_K, deny));
  sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) fail("cannot install the system call filter");
}

std::string levelsUp(const char* variable, int levels) {
  const char* value = getenv(variable);
  errno = 0;
  if (value == nullptr) fail(std::string("$") + variable + " is not set");
  std::string path = value;
  for (int i = 0; i < levels; i++) path = path.substr(0, path.rfind('/'));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: SandboxRun UNIT [--rw PATH | --rw-env VARIABLE LEVELS | --ro PATH]... -- PROGRAM ...\n");
    return 125;
  }
  auto directives = serviceDirectives(argv[1]);
  require(directives, "ProtectSystem", "strict");
  require(directives, "ProtectHome", "tmpfs");
  require(directives, "PrivateTmp", "yes");
  std::vector<Carried> carried;
  int i = 2;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    std::string option = argv[i];
    if (option == "--rw" && i + 1 < argc) {
      carried.push_back({argv[++i], true});
    } else if (option == "--ro" && i + 1 < argc) {
      carried.push_back({argv[++i], false});
    } else if (option == "--rw-env" && i + 2 < argc) {
      carried.push_back({levelsUp(argv[i + 1], atoi(argv[i + 2])), true});
      i += 2;
    } else {
      errno = 0;
      fail("unknown option " + option);
    }
  }
  if (i + 1 >= argc) fail("no program");

  if (unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
  for (Carried& path : carried) copyTree(path);
  // ProtectSystem=strict: everything read-only but the kernel's file systems.
  if (mountSetattr("/", MOUNT_ATTR_RDONLY, 0) != 0) fail("read-only /");
  for (const char* api : {"/dev", "/proc", "/sys"}) mountSetattr(api, 0, MOUNT_ATTR_RDONLY);
  // PrivateTmp=yes and ProtectHome=tmpfs: empty, writable /tmp, empty /home.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail("private /tmp");
  if (mount("tmpfs", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail("empty /home");
  for (const Carried& path : carried) moveInPlace(path);
  if (mount(nullptr, "/home", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_RDONLY, nullptr) != 0) {
    fail("read-only /home");
  }
  const std::vector<std::string>& bounding = directives["CapabilityBoundingSet"];
  errno = 0;
  if (bounding.size() != 1) fail("the unit has no single CapabilityBoundingSet");
  keepCapabilities(bounding[0]);
  require(directives, "SystemCallArchitectures", "native");
  std::set<std::string> calls = allowedCalls(directives["SystemCallFilter"]);
  installFilter(calls, families(directives["RestrictAddressFamilies"]),
                errorNumber(directives["SystemCallErrorNumber"]));
  execv(argv[i + 1], argv + i + 1);
  fail(std::string("cannot run ") + argv[i + 1]);
}
