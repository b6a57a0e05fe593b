#include "DvdEmulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "RingBuffer.h"
#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace vel::emu {

namespace {

constexpr double kDvdSpeedBytes = 1385000.0;
constexpr double kBdSpeedBytes = 4495000.0;  // BD 1x: 36 Mbit/s
// growisofs's ring buffer: 32 MB by default.
constexpr int64_t kRingBytes = 32 << 20;

[[noreturn]] void fatal(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, ":-( %s\n", message.c_str());
  exit(1);
}

// Owns a running process and the read end of its output pipe. If wait() was not called, the
// destructor kills and reaps the process; wait() sets both fields to -1, so the destructor then
// has nothing left to do.
struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    // The pipe is closed before waiting: a child still writing to a full pipe that nobody reads
    // would otherwise block, and this wait would not end.
    if (out >= 0) close(out);
    out = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // Death by a signal counts as 128, so callers need only test for a nonzero result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
};

// The exec form of `argv`: pointers into its strings, null-terminated; valid
// while `argv` lives unchanged.
std::vector<char*> execArgs(const std::vector<std::string>& argv) {
  std::vector<char*> cargs;
  for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  return cargs;
}

// Starts `argv` with its standard output on a pipe; standard error is shared.
std::unique_ptr<Child> startChild(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) fatal("cannot make a pipe");
  fflush(stdout);
  auto child = std::make_unique<Child>();
  child->pid = fork();
  if (child->pid < 0) fatal("cannot fork");
  if (child->pid == 0) {
    dup2(pipeFds[1], 1);
    std::vector<char*> cargs = execArgs(argv);
    execvp(cargs[0], cargs.data());
    _exit(127);
  }
  close(pipeFds[1]);
  // A pipe of 1 MB (the default is 64 KB) lets the image maker run ahead
  // of the writer by a whole chunk; refused, the default stays.
  fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
  child->out = pipeFds[0];
  return child;
}

struct GrowisofsArgs {
  std::string mode;        // "-Z" or "-M"
  std::string device;
  std::string source;      // after "=", or ""
  bool dryRun = false, force = false, dvdCompat = false, noSpare = false;
  std::vector<std::string> mkisofs;
};

GrowisofsArgs parseGrowisofs(const std::vector<std::string>& args) {
  GrowisofsArgs g;
  // The target of "-Z /dev/x[=source]" or "-Z/dev/x[=source]".
  auto setTarget = [&g](const std::string& mode, const std::string& target) {
    g.mode = mode;
    auto eq = target.find('=');
    g.device = target.substr(0, eq);
    if (eq != std::string::npos) g.source = target.substr(eq + 1);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-Z" || a == "-M") && i + 1 < args.size() && g.mode.empty()) {
      setTarget(a, args[++i]);
    } else if ((a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) && a.size() > 2 && a[2] == '/' && g.mode.empty()) {
      setTarget(a.substr(0, 2), a.substr(2));
    } else if (a == "-dry-run") {
      g.dryRun = true;
    } else if (a.rfind("-use-the-force-luke", 0) == 0) {
      g.force = true;
      if (a.find("spare:none") != std::string::npos) g.noSpare = true;
    } else if (a == "-dvd-compat") {
      g.dvdCompat = true;
    } else if (a == "-overburn" || a.rfind("-speed=", 0) == 0) {
    } else {
      g.mkisofs.push_back(a);
    }
  }
  return g;
}

// A progress line; `ringBuffer` is the fill of the input (RBU, the ring
// buffer's use in percent).
void printProgress(int64_t done, int64_t total, double elapsedRate, int ringBuffer = 100) {
  printf("%11lld/%lld (%4.1f%%) @%.1fx, remaining 0:00 RBU %5.1f%% UBU  99.8%%\n", static_cast<long long>(done),
         static_cast<long long>(total), total > 0 ? done * 100.0 / total : 0.0, elapsedRate,
         static_cast<double>(ringBuffer));
  fflush(stdout);
}

void printClosing(const Drive& drive, int64_t blocks, bool closeDisc) {
  std::string dev = drive.device();
  printf("builtin_dd: %lld*2KB out @ average 4.0x1352KBps\n", static_cast<long long>(blocks));
  printf("%s: flushing cache\n", dev.c_str());
  if (!drive.medium.overwritable()) {
    printf("%s: closing track\n", dev.c_str());
    printf(closeDisc ? "%s: closing disc\n" : "%s: closing session\n", dev.c_str());
  } else {
    printf("%s: stopping de-icing\n%s: writing lead-out\n", dev.c_str(), dev.c_str());
  }
  printf("%s: reloading tray\n", dev.c_str());
}

// The MMC profile of a medium type, as growisofs prints it when it refuses
// a medium.
int profileOf(const std::string& type) {
  static const std::map<std::string, int> profiles = {{"CD-R", 0x09},   {"CD-RW", 0x0A},  {"CD-ROM", 0x08},
                                                      {"DVD-R", 0x11},  {"DVD-RW", 0x14}, {"DVD+RW", 0x1A},
                                                      {"DVD+R", 0x1B},  {"BD-R", 0x41},   {"BD-RE", 0x43}};
  auto it = profiles.find(type);
  return it == profiles.end() ? 0 : it->second;
}

// A drive writes a medium of its families only: "cd" writers no DVD or
// BD, "dvd" writers no BD.
bool writesFamily(const Drive& drive, const Medium& m) {
  if (drive.kind != "writer") return false;
  if (m.isBD()) return drive.writes == "bd";
  return !m.isDVD() || drive.writes != "cd";
}

double gigabytes(int64_t blocks) { return blocks * static_cast<double>(kBlockSize) / 1e9; }

// True when all `size` bytes are 0 (each byte equal to the one after it,
// and the first 0).
bool allZero(const char* data, int64_t size) {
  return size == 0 || (data[0] == 0 && memcmp(data, data + 1, static_cast<size_t>(size - 1)) == 0);
}

// The medium file as a write goes on: its length is known, so that a
// piece of zeros becomes a hole (punched where the file already holds
// data, past its end simply left out and the file extended once at the
// end), and the image of a large sparse file stays small on the disk.
class MediumFile {
 public:
  // With `discard` the data is dropped unseen (the fault switch of that
  // name, for benchmarks of large writes): only the length is kept.
  MediumFile(const std::string& path, bool discard)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), discard_(discard) {
    if (fd_ < 0) fatal("cannot open the medium file " + path);
    struct stat status;
    length_ = fstat(fd_, &status) == 0 ? status.st_size : 0;
    end_ = length_;
  }
  ~MediumFile() { close(fd_); }
  MediumFile(const MediumFile&) = delete;
  MediumFile& operator=(const MediumFile&) = delete;

  bool write(const char* data, int64_t size, int64_t offset) {
    end_ = std::max(end_, offset + size);
    if (discard_) return true;
    if (!allZero(data, size)) {
      length_ = std::max(length_, offset + size);
      return writeFully(fd_, data, size, offset);
    }
    if (offset >= length_) return true;
    int64_t inside = std::min<int64_t>(size, length_ - offset);
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, inside) == 0 ||
           writeFully(fd_, data, inside, offset);
  }
  // Extends the file over the zeros written past its end.
  bool finish() { return end_ <= length_ || ftruncate(fd_, end_) == 0; }

 private:
  int fd_;
  bool discard_;
  int64_t length_ = 0;
  int64_t end_ = 0;
};

// Copies `in` (until it ends) to the medium at block `start`; progress lines
// against `total` bytes. Returns the bytes written.
int64_t copyToMedium(Drive& drive, int in, int64_t start, int64_t total) {
  MediumFile out(drive.imagePath(), drive.hasFault("discard"));
  int64_t limit = (drive.medium.usable() - start) * kBlockSize;
  int64_t failAt = drive.hasFault("writefail") ? std::atoll(drive.fault("writefail").c_str()) << 20 : -1;
  Pacer pacer(drive.speed * (drive.medium.isBD() ? kBdSpeedBytes : kDvdSpeedBytes));
  constexpr int64_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  int64_t done = 0, step = std::max<int64_t>(total / 100, 32 << 10), nextReport = 0;
  int lowestFill = 100;
  // At a drive's speed the input goes through the ring buffer, whose fill
  // is the RBU figure; at full speed it is read straight, and the figure
  // is the input pipe's fill.
  std::unique_ptr<RingBuffer> ring;
  if (drive.speed > 0) {
    ring = std::make_unique<RingBuffer>(in, kRingBytes);
    ring->waitFilled();
  }
  for (;;) {
    // The fill before each piece; a progress line shows the lowest since
    // the one before.
    if (done > 0) lowestFill = std::min(lowestFill, ring ? ring->percent() : fifoPercent(in));
    int64_t got = ring ? ring->take(buffer.get(), kChunk) : readFully(in, buffer.get(), kChunk);
    if (got < 0) fatal("read error on the image");
    if (got == 0) break;
    if (done + got > limit || (failAt >= 0 && done + got > failAt)) {
      fflush(stdout);
      fprintf(stderr, ":-[ LBA=%llxh failed with SK=%Xh/ASC=%02Xh/ACQ=00h]: %s\n",
              static_cast<unsigned long long>(start + done / kBlockSize), done + got > limit ? 5 : 3,
              done + got > limit ? 0x21 : 0x0C, done + got > limit ? "No space left on device" : "Input/output error");
      out.finish();
      exit(1);
    }
    if (!out.write(buffer.get(), got, start * kBlockSize + done)) fatal("cannot write the medium file");
    done += got;
    pacer.pace(done);
    if (done >= nextReport) {
      printProgress(done, total, drive.speed > 0 ? drive.speed : 16.0, lowestFill);
      nextReport = done + step;
      lowestFill = 100;
    }
  }
  if (!out.finish()) fatal("cannot write the medium file");
  return done;
}

// Records a written session. Each session is kept as a track of its own, so
// that readers find the newest session; on a DVD+RW, BD-RE or restricted
// overwrite DVD-RW (one overwritable track to the drive) its volume
// descriptors are also copied to block 16, as growisofs does, so that
// readers that look only there see the newest files. A write-once disc
// written with -dvd-compat is closed.
void recordWrite(Drive& drive, int64_t start, int64_t bytes, bool closeDisc) {
  Medium& m = drive.medium;
  int64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
  if (start == 0) m.tracks.clear();
  Track t;
  t.start = start;
  t.blocks = blocks;
  t.session = m.sessions() + 1;
  m.tracks.push_back(t);
  int64_t next = (start + blocks + 15) / 16 * 16;
  if (m.overwritable()) {
    copyNewestDescriptors(drive.imagePath(), start);
    m.nwa = next;
  } else {
    m.nwa = closeDisc || next >= m.capacity ? -1 : next;
  }
  drive.save();
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

int blankWithZeros(Drive& drive, bool dryRun) {
  int64_t total = drive.medium.capacity * kBlockSize;
  printf("Executing 'builtin_dd if=/dev/zero of=%s obs=32k seek=0'\n", drive.device().c_str());
  if (dryRun) return 0;
  for (int step = 1; step <= 10; ++step) {
    if (drive.speed > 0) usleep(static_cast<useconds_t>(total / 10 / (drive.speed * kDvdSpeedBytes) * 1e6));
    printProgress(total * step / 10, total, drive.speed > 0 ? drive.speed : 16.0);
  }
  drive.eraseMedium();
  drive.save();
  printClosing(drive, drive.medium.capacity, false);
  return 0;
}

}  // namespace

// The environment variable is used only when the effective and real user IDs agree. The search
// tries genisoimage in every directory before mkisofs in any, so a genisoimage late in PATH beats
// an earlier mkisofs.
std::string realMkisofs() {
  const char* configured = geteuid() == getuid() ? std::getenv("VEL_MKISOFS") : nullptr;
  if (configured && *configured) return configured;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"genisoimage", "mkisofs"}) {
    size_t pos = 0;
    while (pos <= dirs.size()) {
      size_t end = dirs.find(':', pos);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
      std::error_code ec;
      // Links are followed to the real file: a genisoimage that is a link to Velemu would make the
      // emulator start itself again and again.
      if (access(candidate.c_str(), X_OK) == 0 && fs::canonical(candidate, ec).filename() != "Velemu")
        return candidate;
      pos = end + 1;
    }
  }
  return "";
}

std::vector<std::string> resolvePreviousSession(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  std::string root = State::root();
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != "-M" && out[i] != "-prev-session" && out[i] != "--prev-session") continue;
    int index = State::resolve(root, out[i + 1]);
    // The drive is loaded but not locked here; when runGrowisofs calls this, openDrive has already
    // called lock() on its drive. Names that resolve to no drive, with a negative index, stay
    // unchanged.
    if (index >= 0) out[i + 1] = Drive::load(root, index).imagePath();
  }
  return out;
}

// On success execv does not return: the image maker takes over this process, and its exit status
// becomes the tool's. Any return from here is therefore a failure.
int runMkisofs(const std::vector<std::string>& args) {
  std::string program = realMkisofs();
  if (program.empty()) {
    fprintf(stderr, "mkisofs-dummy: neither genisoimage nor mkisofs found (set VEL_MKISOFS)\n");
    return 127;
  }
  std::vector<std::string> argv = resolvePreviousSession(args);
  argv.insert(argv.begin(), program);
  std::vector<char*> cargs = execArgs(argv);
  execv(program.c_str(), cargs.data());
  fprintf(stderr, "mkisofs-dummy: cannot run %s: %s\n", program.c_str(), strerror(errno));
  return 127;
}

int runGrowisofs(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "-version" || a == "--version") {
      printf("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n  front-ending to mkisofs: emulated drives\n");
      return 0;
    }
  GrowisofsArgs g = parseGrowisofs(args);
  if (g.mode.empty()) {
    printf("- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] \\\n         -[ZM] /dev/dvd <genisoimage options>\n");
    return 1;
  }
  Drive drive;
  try {
    drive = openDrive(g.device);
  } catch (const std::exception&) {
    fatal("unable to open64(\"" + g.device + "\",O_RDONLY): No such file or directory");
  }
  if (drive.hasFault("noopen")) fatal("unable to open64(\"" + g.device + "\",O_RDONLY): Permission denied");
  hangIfAsked(drive, "growisofs");
  Medium& m = drive.medium;
  if (drive.trayOpen || !m.present() || drive.hasFault("nomedium")) fatal(g.device + ": no media mounted, exiting...");
  if (!m.isDVD() || !writesFamily(drive, m)) {
    char profile[16];
    snprintf(profile, sizeof profile, "%X", profileOf(m.type));
    fatal(g.device + ": media is not recognized as recordable DVD: " + profile);
  }
  if (g.source == "/dev/zero") return blankWithZeros(drive, g.dryRun);
  int64_t start = 0;
  std::vector<std::string> mkisofs = {"mkisofs"};
  if (g.mode == "-M") {
    if (m.blank()) fatal(g.device + ": no previous session found, use -Z");
    if (m.closed()) fatal(g.device + ": media is not appendable");
    int64_t last = m.overwritable() ? 16 : m.lastDataSessionStart();
    start = m.nwa;
    mkisofs.insert(mkisofs.end(), {"-C", std::to_string(last) + "," + std::to_string(start), "-M", g.device});
  } else if (!m.blank() && !m.overwritable()) {
    if (m.type == "DVD-RW") {
      // A sequential DVD-RW is written again from its start.
      printf("%s: \"Quick Grow\" session...\n", drive.device().c_str());
    } else if (!g.force) {
      fatal(g.device + ": media is not blank, use -M to append or -use-the-force-luke");
    } else {
      start = m.nwa < 0 ? m.endOfData() : m.nwa;
    }
  } else if (m.blank() && m.isBD() && !m.formatted && !(m.type == "BD-R" && g.noSpare)) {
    printf("%s: pre-formatting blank %s for %.1fGB...\n", drive.device().c_str(), m.type.c_str(),
           gigabytes(m.capacity - kBdSpareBlocks));
    if (!g.dryRun) m.formatted = true;
  }
  if (g.dvdCompat && m.blank() && (m.type == "DVD-R" || (m.type == "DVD-RW" && !m.formatted)))
    printf("%s: engaging DVD-%s DAO upon user request...\n", drive.device().c_str(), m.type == "DVD-R" ? "R" : "RW");
  mkisofs.insert(mkisofs.end(), g.mkisofs.begin(), g.mkisofs.end());
  std::string dd = " | builtin_dd of=" + drive.device() + " obs=32k seek=" + std::to_string(start / 16);
  if (!g.source.empty()) printf("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", g.source.c_str(),
                                drive.device().c_str(), static_cast<long long>(start / 16));
  else printf("Executing '%s%s'\n", joined(mkisofs).c_str(), dd.c_str());
  fflush(stdout);
  if (g.dryRun) return 0;
  int64_t total = 0, bytes = 0;
  if (!g.source.empty()) {
    int in = open(g.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fatal("unable to open64(\"" + g.source + "\",O_RDONLY): " + strerror(errno));
    total = lseek(in, 0, SEEK_END);
    lseek(in, 0, SEEK_SET);
    if (total > (m.usable() - start) * kBlockSize)
      fatal(g.device + ": " + std::to_string(m.usable() - start) + " blocks are free, " +
            std::to_string((total + kBlockSize - 1) / kBlockSize) + " to be written!");
    bytes = copyToMedium(drive, in, start, total);
    close(in);
  } else {
    std::string program = realMkisofs();
    if (program.empty()) fatal("no mkisofs found");
    std::vector<std::string> argv = resolvePreviousSession(mkisofs);
    argv[0] = program;
    std::vector<std::string> sizeArgs = argv;
    sizeArgs.insert(sizeArgs.begin() + 1, {"-quiet", "-print-size"});
    {
      auto sizer = startChild(sizeArgs);
      char text[64] = {0};
      int64_t n = readFully(sizer->out, text, sizeof text - 1);
      if (sizer->wait() != 0 || n <= 0) fatal("mkisofs -print-size failed");
      total = std::atoll(text) * kBlockSize;
    }
    if (total > (m.usable() - start) * kBlockSize)
      fatal(g.device + ": " + std::to_string(m.usable() - start) + " blocks are free, " +
            std::to_string(total / kBlockSize) + " to be written!");
    auto maker = startChild(argv);
    bytes = copyToMedium(drive, maker->out, start, total);
    if (maker->wait() != 0) fatal("mkisofs failed");
  }
  recordWrite(drive, start, bytes, g.dvdCompat);
  printClosing(drive, (bytes + kBlockSize - 1) / kBlockSize, g.dvdCompat);
  return 0;
}

namespace {

struct FormatArgs {
  std::string device;
  bool blank = false, full = false, force = false;
};

FormatArgs parseFormat(const std::vector<std::string>& args) {
  FormatArgs f;
  for (const std::string& a : args) {
    if (a.rfind("-blank", 0) == 0) {
      f.blank = true;
      f.full = a == "-blank=full";
    } else if (a.rfind("-force", 0) == 0) {
      f.force = true;
    } else if (!a.empty() && a[0] != '-') {
      f.device = a;
    }
  }
  return f;
}

// The progress lines of a format or blanking run ("* formatting 45.0%").
void printFormatProgress(const Drive& drive, const char* what) {
  for (int step = 0; step <= 20; ++step) {
    printf("\r* %s %.1f%%", what, step * 5.0);
    fflush(stdout);
    if (drive.speed > 0) usleep(100000);
  }
  printf("\n");
}

void printFormatAdvice(const char* choices) {
  printf("- media is already formatted, lead-out is currently at\n");
  printf("- you have the option to re-run dvd+rw-format with:\n%s", choices);
}

// The medium after the run: erased, in the mode the run leaves it in.
int finishFormat(Drive& drive, bool formatted) {
  drive.eraseMedium();
  drive.medium.formatted = formatted;
  drive.save();
  return 0;
}

}  // namespace

int runDvdFormat(const std::vector<std::string>& args) {
  FormatArgs f = parseFormat(args);
  printf("* BD/DVD\xc2\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n");
  if (f.device.empty()) {
    printf("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
    return 1;
  }
  Drive drive;
  try {
    drive = openDrive(f.device);
  } catch (const std::exception&) {
    fatal("unable to open(\"" + f.device + "\"): No such file or directory");
  }
  if (drive.hasFault("noopen")) fatal("unable to open(\"" + f.device + "\"): Permission denied");
  hangIfAsked(drive, "dvd+rw-format");
  Medium& m = drive.medium;
  if (drive.trayOpen || !m.present() || drive.hasFault("nomedium")) fatal("no media mounted, exiting...");
  bool known = m.type == "DVD+RW" || m.type == "DVD-RW" || m.type == "BD-RE" || m.type == "BD-R";
  if (!known || !writesFamily(drive, m)) fatal("mounted media doesn't appear to be DVD\xc2\xb1RW, DVD-RAM or Blu-ray");
  if (m.type == "DVD+RW") {
    if (f.blank) {
      printf("- illegal command-line option for this media.\n");
      return 1;
    }
    printf("* %.1fGB DVD+RW media detected.\n", gigabytes(m.capacity));
    printFormatProgress(drive, "formatting");
    return finishFormat(drive, true);
  }
  if (m.type == "DVD-RW") {
    printf("* %.1fGB DVD-RW media in %s mode detected.\n", gigabytes(m.capacity),
           m.formatted ? "Restricted Overwrite" : "Sequential");
    if (f.blank) {
      // Back to sequential mode: the fast blanking or, with =full, all of it.
      printFormatProgress(drive, "blanking");
      return finishFormat(drive, false);
    }
    if (m.formatted && !f.force) {
      printFormatAdvice("  -force[=full] to enforce new format or mode transition\n  -blank[=full] to change to Sequential mode.\n");
      return 0;
    }
    printFormatProgress(drive, "formatting");
    return finishFormat(drive, true);
  }
  printf("* %.1fGB BD media detected.\n", gigabytes(m.capacity));
  if (f.blank) {
    printf("- illegal command-line option for this media.\n");
    return 1;
  }
  if (m.type == "BD-R" && (m.formatted || !m.blank())) {
    printf("- BD-R can be pre-formatted only once\n");
    return 1;
  }
  printFormatProgress(drive, "formatting");
  return finishFormat(drive, true);
}

}  // namespace vel::emu
