// SandboxRun: runs a program in the file system and capability sandbox of
// the server's systemd unit, for the tests on machines where systemd
// cannot start the unit itself (no systemd as process 1):
//
//   SandboxRun UNIT-FILE [--rw PATH | --rw-env VARIABLE LEVELS | --ro PATH]... -- PROGRAM ARGUMENTS
//
// From the unit it takes ProtectSystem=strict (the whole tree read-only
// but /dev, /proc and /sys), ProtectHome=tmpfs (an empty /home),
// PrivateTmp=yes (an empty /tmp) and CapabilityBoundingSet=; the unit's
// ReadWritePaths= name the installed folders, which a test server keeps
// elsewhere: the --rw paths (or the folder LEVELS above the path in
// $VARIABLE) stay writable in their place, --ro paths (the build tree)
// stay readable in their place, even under /tmp or /home. A directive
// with another value than these is refused (exit 125), so the test fails
// when the unit changes and this program no longer follows it. Not
// reproduced: the device, system call, address family and namespace
// filters, which need systemd. Root only; exits 125 when the sandbox
// cannot be set up.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
    "CAP_CHOWN",           "CAP_DAC_OVERRIDE",   "CAP_DAC_READ_SEARCH", "CAP_FOWNER",      "CAP_FSETID",
    "CAP_KILL",            "CAP_SETGID",         "CAP_SETUID",          "CAP_SETPCAP",     "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",       "CAP_NET_RAW",     "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",       "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",  "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",      "CAP_SYS_BOOT",        "CAP_SYS_NICE",    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",           "CAP_LEASE",       "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",        "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",   "CAP_SYSLOG",
    "CAP_WAKE_ALARM",      "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",      "CAP_PERFMON",     "CAP_BPF",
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

void require(std::map<std::string, std::vector<std::string>>& directives, const char* name, const char* value) {
  errno = 0;
  if (directives[name] != std::vector<std::string>{value}) fail(std::string("the unit's ") + name + " is not " + value);
}

int mountSetattr(const char* path, unsigned long long set, unsigned long long clear) {
  struct mount_attr attributes = {};
  attributes.attr_set = set;
  attributes.attr_clr = clear;
  return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &attributes, sizeof attributes));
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
  carried.tree = static_cast<int>(
      syscall(SYS_open_tree, AT_FDCWD, carried.path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  if (carried.tree < 0) fail("cannot copy the mounts at " + carried.path);
}

void moveInPlace(const Carried& carried) {
  makePath(carried.path);
  if (syscall(SYS_move_mount, carried.tree, "", AT_FDCWD, carried.path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    fail("cannot mount " + carried.path);
  }
  unsigned long long readOnly = MOUNT_ATTR_RDONLY;
  if (mountSetattr(carried.path.c_str(), carried.writable ? 0 : readOnly, carried.writable ? readOnly : 0) != 0) {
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
    if (prctl(PR_CAPBSET_DROP, capability) != 0) fail(std::string("cannot drop capability ") + std::to_string(capability));
  }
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
    fprintf(stderr, "usage: SandboxRun UNIT [--rw PATH | --rw-env VARIABLE LEVELS | --ro PATH]... -- PROGRAM ...\n");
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
  execv(argv[i + 1], argv + i + 1);
  fail(std::string("cannot run ") + argv[i + 1]);
}
