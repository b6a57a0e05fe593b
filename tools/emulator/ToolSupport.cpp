/*
 * Helpers for tools that imitate disc writers: they print SCSI-style output, find and lock a
 * drive, and move data at a set speed. A tool gets its Drive from openDrive(), which the inquiry
 * output and the hang fault then consult. Pacer measures progress from its construction, so it
 * should be created right before the copying starts. The I/O helpers hide short transfers and
 * interrupted calls from their callers.
 */
#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vel::emu {

// The numbers are sense key, additional sense code and qualifier, in the order printCommand()
// reads them.
const Sense kMediumAbsentTrayClosed = {0x2, 0x3A, 0x01, "medium not present - tray closed"};
const Sense kMediumAbsentTrayOpen = {0x2, 0x3A, 0x02, "medium not present - tray open"};
const Sense kBecomingReady = {0x2, 0x04, 0x01, "logical unit is in process of becoming ready"};
const Sense kWriteError = {0x3, 0x0C, 0x00, "write error"};
const Sense kIncompatibleMedium = {0x5, 0x30, 0x05, "cannot write medium - incompatible format"};
const Sense kLbaOutOfRange = {0x5, 0x21, 0x00, "logical block address out of range"};

static const char* senseKeyName(int key) {
  static const char* names[] = {"No Additional Sense", "Recovered Error", "Not Ready", "Medium Error",
                                "Hardware Error", "Illegal Request", "Unit Attention"};
  return key >= 0 && key < 7 ? names[key] : "Vendor Unique";
}

void printCommand(FILE* out, const char* name, const std::string& cdb, const Sense* failure) {
  fprintf(out, "Executing '%s' command on Bus 0 Target 0, Lun 0 timeout 40s\n", name);
  fprintf(out, "CDB:  %s\n", cdb.c_str());
  if (failure) {
    fprintf(out, "wodim: Input/output error. %s: scsi sendcmd: no error\n", name);
    fprintf(out, "status: 0x2 (CHECK CONDITION)\n");
    // Fixed-format sense data: the key is byte 2, the code byte 12 and the qualifier byte 13,
    // counted from 0, so the zeros between them must keep their number.
    fprintf(out, "Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", failure->key,
            failure->code, failure->qual);
    fprintf(out, "Sense Key: 0x%X %s, Segment 0\n", failure->key, senseKeyName(failure->key));
    fprintf(out, "Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", failure->code, failure->qual,
            failure->text);
    fprintf(out, "Sense flags: Blk 0 (not valid) \n");
  }
  fprintf(out, "cmd finished after 0.001s timeout 40s\n");
}

// The names are padded with blanks to 16 characters, the width of the inquiry field. A reader is
// recognised by its kind before what it writes is looked at.
std::string productName(const Drive& drive) {
  if (drive.kind == "reader") return "CD-ROM-EMULATOR ";
  if (drive.writes == "bd") return "BD-RE-EMULATOR  ";
  return drive.writes == "cd" ? "CD-RW-EMULATOR  " : "DVD+RW-EMULATOR ";
}

void printInquiry(FILE* out, const Drive& drive) {
  fprintf(out, "Device type    : Removable CD-ROM\n");
  fprintf(out, "Version        : 5\n");
  fprintf(out, "Response Format: 2\n");
  fprintf(out, "Capabilities   : \n");
  fprintf(out, "Vendor_info    : 'VELEMU  '\n");
  fprintf(out, "Identifikation : '%s'\n", productName(drive).c_str());
  fprintf(out, "Revision       : '1.00'\n");
  fprintf(out, "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
}

Drive openDrive(const std::string& device) {
  std::string root = State::root();
  State::ensure(root);
  int index = State::resolve(root, device);
  if (index < 0) throw std::runtime_error("No such file or directory. Cannot open '" + device + "'.");
  Drive drive = Drive::load(root, index);
  drive.lock();
  return drive;
}

void hangIfAsked(const Drive& drive, const char* tool) {
  if (!drive.hasFault("hang")) return;
  std::string which = drive.fault("hang");
  // The fault's value is searched for the tool's name as a substring, so one value can list
  // several tools.
  if (!which.empty() && which != "all" && which.find(tool) == std::string::npos) return;
  // The loop below never returns, so text still buffered would be lost when the process is killed.
  fflush(stdout);
  for (;;) pause();
}

static double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

Pacer::Pacer(double bytesPerSecond) : rate_(bytesPerSecond), start_(now()) {}

void Pacer::pace(int64_t bytesSoFar) {
  if (rate_ <= 0) return;
  // The due time is counted from the start, not from the previous chunk, so late wake-ups don't
  // add up. At 1,000,000 bytes per second, 3,000,000 bytes are due after 3 s; if 2.4 s have
  // passed, the call sleeps 0.6 s.
  double due = start_ + bytesSoFar / rate_;
  double wait = due - now();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

int64_t readFully(int fd, char* buffer, int64_t size) {
  int64_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, static_cast<size_t>(size - got));
    if (n < 0 && errno == EINTR) continue;
    // An error discards the count of bytes already read, while a short count means the input
    // ended.
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool writeFully(int fd, const char* data, int64_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, static_cast<size_t>(size), offset);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= n;
    offset += n;
  }
  return true;
}

int64_t isoVolumeBlocks(const std::string& imagePath, int64_t sessionStart) {
  int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char pvd[2048];
  // The primary volume descriptor lies 16 blocks into the session, behind the system area; its
  // type byte is 1 and "CD001" follows.
  ssize_t n = pread(fd, pvd, sizeof pvd, (sessionStart + 16) * kBlockSize);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof pvd) || pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0)
    return -1;
  // Both-endian 32-bit number at byte 80: the little-endian half first.
  return pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<int64_t>(pvd[83]) << 24);
}

int fifoPercent(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 100;
  int queued = 0;
  int size = fcntl(fd, F_GETPIPE_SZ);
  if (ioctl(fd, FIONREAD, &queued) != 0 || size <= 0) return 100;
  // With 16384 bytes queued in a pipe of 65536, this gives 25.
  return std::min(100, queued * 100 / size);
}

}  // namespace vel::emu
