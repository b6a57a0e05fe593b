/*
 * Plays the part of the wodim command line against emulated drives whose state is kept on disk.
 * The arguments are parsed into one structure, the requests that need no drive are answered, and
 * then the drive is loaded and asked for information, blanked or written. Tracks are all opened
 * before the first is written; their data goes into the medium's files at once, but the track list
 * and the next writable address are stored only after the last one. Most refusals print a message
 * and end the process on the spot, so whatever was not saved by then is lost. A dummy run goes
 * through the same steps and messages without changing the medium.
 */
#include "CdrecordEmulator.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace vel::emu {

namespace {

const char* kVersionText =
    "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
    "Wodim 1.1.11 (emulated drives)\n"
    "Copyright (C) 2006 Cdrkit suite contributors\n"
    "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n";

// Goes to stderr both for -help, which succeeds, and after a bad option, which fails.
const char* kHelpText =
    "Usage: wodim [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\t-verbose,-v\tincrement general verbose level by one\n"
    "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-atip\t\tretrieve and print ATIP data\n"
    "\t-multi\t\tgenerate a TOC that allows multi session\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
    "\t\t\tPad audio tracks to a multiple of 2352 bytes\n";

const char* kBlankHelp =
    "Blanking options:\n"
    "\tall\t\tblank the entire disk\n"
    "\tdisc\t\tblank the entire disk\n"
    "\tdisk\t\tblank the entire disk\n"
    "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\ttrack\t\tblank a track\n"
    "\tunreserve\tunreserve a track\n"
    "\ttrtail\t\tblank a track tail\n"
    "\tunclose\t\tunclose last session\n"
    "\tsession\t\tblank last session\n";

// 75 blocks of 2048 bytes a second. Audio passes at the same 75 sectors a second but with 2352
// bytes each, hence the 176400 used for it below.
constexpr double kCdSpeedBytes = 153600.0;   // 1x data rate

// Flushes stdout first so that the output printed so far stands before the error when both streams
// go to one place. exit() does not unwind the callers, so drive changes must have been saved
// before this is called.
[[noreturn]] void fail(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "wodim: %s\n", message.c_str());
  exit(kExitFailure);
}

// What TEST UNIT READY answers now; null when the drive is ready.
// A counted "becomingready" fault is used up one answer at a time.
const Sense* unitState(Drive& drive) {
  // Faults set on the drive come before its real state, so a ready drive with a medium can still
  // answer as empty.
  if (drive.hasFault("nomedium")) return &kMediumAbsentTrayClosed;
  if (drive.hasFault("becomingready")) {
    std::string left = drive.fault("becomingready");
    // An empty value or "always" gives -1, which never runs out. With "2" the first answer stores
    // "1", the second removes the fault and the third call finds the drive ready.
    int count = left.empty() || left == "always" ? -1 : std::atoi(left.c_str());
    if (count > 0) {
      if (count == 1) drive.faults.erase("becomingready");
      else drive.faults["becomingready"] = std::to_string(count - 1);
      // The count must survive this process, because a caller that polls starts the program anew
      // for each try.
      drive.save();
    }
    // A count of 0, which is also what atoi makes of other text, means no fault and falls through
    // to the tray and medium.
    if (count != 0) return &kBecomingReady;
  }
  if (drive.trayOpen) return &kMediumAbsentTrayOpen;
  if (!drive.medium.present()) return &kMediumAbsentTrayClosed;
  return nullptr;
}

// Each call uses up one answer of a counted "becomingready" fault, so calling it twice in a run
// would shorten the wait seen from outside.
void requireMedium(Drive& drive, const CdrecordArgs& args) {
  const Sense* state = unitState(drive);
  if (args.scsiVerbose) printCommand(stdout, "test unit ready", "00 00 00 00 00 00", state);
  if (state) fail("No disk / Wrong disk!");
}

// Block 0 lies 150 frames, or 2 seconds, into the disc, and a minute has 4500 frames: block 0
// prints 00:02:00. Callers that want a plain length pass it less 150, so 333000 blocks print as
// 74:00:00.
void printMsf(FILE* out, int64_t lba) {
  int64_t frames = lba + 150;
  fprintf(out, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
          static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
}

int scanbus() {
  std::string root = State::root();
  State::ensure(root);
  int count = State::driveCount(root);
  printf("Linux sg driver version: 3.5.27\nUsing libscg version 'schily-0.8'.\nscsibus0:\n");
  // At least eight targets are listed, as on a SCSI bus; those without a drive show only a "*".
  for (int i = 0; i < std::max(8, count); ++i) {
    if (i >= count) {
      printf("\t0,%d,0\t%3d) *\n", i, i);
      continue;
    }
    Drive drive = Drive::load(root, i);
    printf("\t0,%d,0\t%3d) 'VELEMU  ' '%s' '1.00' Removable CD-ROM\n", i, i,
           productName(drive).c_str());
  }
  return 0;
}

// Does not ask for a medium, so it also answers for an open or empty drive. With -V the unit state
// is printed but does not stop the inquiry; asking for it still uses up a counted "becomingready"
// answer.
int inquiry(Drive& drive, const CdrecordArgs& args) {
  if (args.scsiVerbose) {
    printCommand(stdout, "test unit ready", "00 00 00 00 00 00", unitState(drive));
    printCommand(stdout, "inquiry", "12 00 00 00 24 00", nullptr);
  }
  printInquiry(stdout, drive);
  return 0;
}

void printAtip(const Drive& drive) {
  const Medium& m = drive.medium;
  // The power, lead-in and lead-out values describe CD media, so a DVD gets just the two
  // manufacturer lines.
  if (m.isDVD()) {
    printf("Manuf. index: -1\nManufacturer: unknown (not in table)\n");
    return;
  }
  printf("ATIP info from disk:\n  Indicated writing power: 4\n");
  printf(m.erasable() ? "  Is erasable\n" : "  Is not erasable\n");
  printf("  Disk sub type: Medium Type B, low Beta category (B-) (4)\n");
  printf("  ATIP start of lead in:  -11634 (97:26/66)\n");
  printf("  ATIP start of lead out: %lld (", static_cast<long long>(m.capacity));
  printMsf(stdout, m.capacity - 150);
  printf(")\nDisk type:    Short strategy type (Phthalocyanine or similar)\n");
  printf("Manuf. index: 3\nManufacturer: CMC Magnetics Corporation\n");
}

int printToc(const Drive& drive) {
  const Medium& m = drive.medium;
  // Must come first: the lead-out line takes its control value from the last track, and there has
  // to be one.
  if (m.blank()) fail("Cannot read TOC header");
  printf("first: 1 last %zu\n", m.tracks.size());
  int number = 0;
  // The number in brackets is the address in units of 512 bytes, four to a block. Control 4 marks
  // a data track and 0 an audio track.
  auto line = [](const char* name, int64_t lba, int control, int mode) {
    printf("track:%s lba: %9lld (%9lld) ", name, static_cast<long long>(lba),
           static_cast<long long>(lba * 4));
    printMsf(stdout, lba);
    printf(" adr: 1 control: %d mode: %d\n", control, mode);
  };
  for (const Track& t : m.tracks) {
    char name[16];
    snprintf(name, sizeof name, "%4d", ++number);
    line(name, t.start, t.audio ? 0 : 4, t.audio ? 0 : 1);
  }
  // The lead-out begins where the recorded data ends and has no mode of its own, shown as -1.
  line("lout", m.endOfData(), m.tracks.back().audio ? 0 : 4, -1);
  return 0;
}

int printMsinfo(const Drive& drive) {
  const Medium& m = drive.medium;
  // Tested before the blank case: a closed disc takes no further session, so there is no address
  // to give.
  if (m.closed()) fail("Cannot read first writable address");
  if (m.blank()) {
    printf("0,0\n");
    return 0;
  }
  // The pair is the start of the last data session and the next writable address, in the form
  // genisoimage takes with -C. A disc without a data session gives 0 as the first number.
  int64_t start = m.lastDataSessionStart();
  printf("%lld,%lld\n", static_cast<long long>(start < 0 ? 0 : start), static_cast<long long>(m.nwa));
  return 0;
}

// With autoload a written disc is copied to output/ when it is ejected; it
// stays on the open tray (a verify closes the tray again and reads it)
// until the next job finds a fresh blank there (Drive::autoloadIfOpen).
void ejectTray(Drive& drive) {
  // `archived` is saved with the drive, so ejecting the same disc again does not file a second
  // copy.
  if (drive.autoload && drive.medium.present() && !drive.medium.blank() && !drive.archived) {
    drive.archiveMedium(State::outputDir(State::root()), true);
    drive.archived = true;
  }
  drive.trayOpen = true;
  drive.save();
}

// The messages are the same for a dummy run. What can be refused is refused before the medium is
// touched, and the new state is saved in one step at the end.
int blank(Drive& drive, const CdrecordArgs& args) {
  static const std::map<std::string, const char*> modes = {
      {"all", "Blanking entire disk"},     {"disc", "Blanking entire disk"},
      {"disk", "Blanking entire disk"},    {"fast", "Blanking PMA, TOC, pregap"},
      {"minimal", "Blanking PMA, TOC, pregap"}, {"session", "Blanking last session"},
      {"track", "Blanking a track"},       {"unclose", "Unclosing last session"},
      {"trtail", "Blanking a track tail"}, {"unreserve", "Unreserving a track"}};
  auto mode = modes.find(args.blank);
  // An unknown type, "help" among them, prints the list and succeeds without looking at the
  // medium.
  if (mode == modes.end()) {
    fputs(kBlankHelp, stderr);
    return 0;
  }
  requireMedium(drive, args);
  printf("Current Secsize: 2048\n");
  printAtip(drive);
  Medium& m = drive.medium;
  printf("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
         static_cast<long long>(m.capacity), static_cast<long long>(m.capacity),
         static_cast<long long>(m.capacity));
  if (m.isDVD()) fail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  printf("Starting to write CD/DVD at speed %d.0 in %s TAO mode for single session.\n",
         args.speed > 0 ? args.speed : 4, args.dummy ? "dummy" : "real");
  printf("Last chance to quit, starting %s write in    0 seconds. Operation starts.\n",
         args.dummy ? "dummy" : "real");
  if (!m.erasable()) {
    printCommand(stdout, "blank unit", "A1 11 00 00 00 00 00 00 00 00 00 00", &kIncompatibleMedium);
    fail("Cannot blank disk, aborting.");
  }
  printf("%s.\n", mode->second);
  if (!args.dummy) {
    // With a single session there is nothing to keep, so this case goes on to the full erase
    // below, as do the types without a branch of their own.
    if (args.blank == "session" && m.sessions() > 1) {
      // Read before the loop, which shortens the list it is compared with.
      int last = m.sessions();
      while (!m.tracks.empty() && m.tracks.back().session == last) m.tracks.pop_back();
      // The gap depends on the sessions that remain: after the first session the larger lead-out
      // and lead-in count, after later ones the smaller. sessions() must therefore be asked after
      // the tracks are gone.
      m.nwa = m.endOfData() + (m.sessions() == 1 ? kFirstSessionGap : kNextSessionGap);
    } else if (args.blank == "unclose") {
      // Only a closed disc changes: it gets a writable address again, behind its last data.
      if (m.closed()) m.nwa = m.endOfData() + (m.sessions() == 1 ? kFirstSessionGap : kNextSessionGap);
    } else {
      drive.eraseMedium();
    }
    drive.save();
  }
  if (drive.speed > 0) sleep(1);
  printf("Blanking time:   1.000s\n");
  return 0;
}

// Size in bytes of the audio data of a WAV file and the offset where it begins.
bool wavData(int fd, int64_t& offset, int64_t& bytes) {
  char header[12];
  // A file without a RIFF/WAVE header counts as raw samples from its first to its last byte. False
  // is returned only for a WAV file in which no "data" chunk is found.
  offset = 0;
  bytes = lseek(fd, 0, SEEK_END);
  if (pread(fd, header, 12, 0) != 12 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0)
    return true;  // raw samples
  int64_t pos = 12;
  unsigned char chunk[8];
  while (pread(fd, chunk, 8, pos) == 8) {
    // Chunk sizes are little-endian. The top byte is widened first, since shifting it as an int
    // could overflow for sizes of 2 GB and more.
    int64_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<int64_t>(chunk[7]) << 24);
    if (memcmp(chunk, "data", 4) == 0) {
      // In a plain file the "fmt " chunk at 12 has 16 bytes, so "data" stands at 36 and the
      // samples begin at 44.
      offset = pos + 8;
      // A size of 0 (or one past the end) is written by programs that
      // stream the file: the samples then run to its end.
      bytes = size == 0 ? bytes - offset : std::min(size, bytes - offset);
      return true;
    }
    // Chunks start at even offsets: one of 5 bytes takes 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return false;
}

// One opened input. Standard input is borrowed and stays open, other descriptors are closed with
// the object. While `bytes` is -1, `blocks` stays 0 and the track adds nothing to the announced
// total.
struct TrackSource {
  int fd = -1;
  int64_t offset = 0;   // where the data begins in the source
  int64_t bytes = -1;   // -1: until the input ends
  int64_t blocks = 0;   // blocks the track takes on the medium
  bool ownFd = false;
  ~TrackSource() { if (ownFd && fd >= 0) close(fd); }
};

// Finds out how much to read before anything is written: from tsize for standard input, from the
// ISO volume with -isosize, from the WAV chunk for audio, else from the file's length. An input
// that does not qualify ends the program here, with the medium still untouched.
std::unique_ptr<TrackSource> openTrack(const CdrecordTrack& track) {
  auto source = std::make_unique<TrackSource>();
  int64_t sector = track.audio ? kAudioSectorSize : kBlockSize;
  if (track.path == "-") {
    source->fd = 0;
    source->bytes = track.tsize;
  } else if (track.isosize && State::resolve(State::root(), track.path) >= 0) {
    Drive reader = Drive::load(State::root(), State::resolve(State::root(), track.path));
    int64_t start = reader.medium.lastDataSessionStart();
    int64_t blocks = start < 0 ? -1 : isoVolumeBlocks(reader.imagePath(), start);
    if (reader.trayOpen || blocks <= 0) fail("Cannot get iso9660 size of " + track.path);
    source->fd = open(reader.imagePath().c_str(), O_RDONLY | O_CLOEXEC);
    source->ownFd = true;
    source->bytes = blocks * kBlockSize;
  } else {
    source->fd = open(track.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) fail("Cannot open '" + track.path + "'.");
    source->ownFd = true;
    if (track.audio) {
      if (!wavData(source->fd, source->offset, source->bytes)) fail("Bad WAV file '" + track.path + "'.");
    } else if (track.isosize) {
      source->bytes = isoVolumeBlocks(track.path, 0) * kBlockSize;
      if (source->bytes <= 0) fail("Cannot get iso9660 size of " + track.path);
    } else {
      source->bytes = lseek(source->fd, 0, SEEK_END);
    }
    // Comes last so that an explicit tsize overrides the size found for a file, after the file has
    // passed its checks.
    if (track.tsize >= 0) source->bytes = track.tsize;
  }
  if (source->bytes >= 0)
    source->blocks = (source->bytes + sector - 1) / sector + track.padsize + (track.pad && !track.audio ? 15 : 0);
  // The blocks are rounded up, so 2049 bytes take 2 data blocks, or 17 with -pad. For audio the
  // rounding itself is the padding. TrackWriter::write repeats this sum with the bytes really
  // read; both must change together.
  return source;
}

// Splices up to `want` bytes from the pipe `in` to `out` at `offset`
// through a pipe of the emulator's own: the pages are first moved from
// `in` (no copy, the input pipe is locked only briefly) and then copied
// into the medium file while only the private pipe is locked, so the
// program feeding `in` can go on writing meanwhile. Splicing straight from
// `in` holds the input pipe's lock for the whole file write. Returns the
// bytes moved, 0 at the end of the input, -1 with errno on errors (EINVAL:
// `in` is not a pipe).
ssize_t spliceThroughOwnPipe(int in, int out, loff_t& offset, size_t want) {
  // Kept for the whole run, so the pipe is made once and not for each piece.
  static int own[2] = {-1, -1};
  if (own[0] < 0) {
    if (pipe2(own, O_CLOEXEC) != 0) return -1;
    // Room for a full 1 MB piece. The result is not checked because a smaller pipe only means that
    // fewer bytes move per call.
    fcntl(own[1], F_SETPIPE_SZ, 1 << 20);
  }
  ssize_t n;
  do n = splice(in, nullptr, own[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
  while (n < 0 && errno == EINTR);
  // The private pipe must be empty on return: bytes left in it would be written in front of the
  // next piece. splice advances `offset` itself.
  for (ssize_t left = n; left > 0;) {
    ssize_t moved = splice(own[0], nullptr, out, &offset, static_cast<size_t>(left), SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) fail("Cannot write medium data");
    left -= moved;
  }
  return n;
}

// Moves up to `want` bytes from `in` (at `readAt`, or from its current
// position when -1) to `out` at `writeAt`; returns the bytes moved, 0 at the
// end of the input, -1 on errors. Standard input goes through the kernel
// (splice from a pipe, sendfile from a file) where it can, else through
// `buffer` (at least `want` bytes). A failed write ends the program.
int64_t transfer(int in, int64_t readAt, int out, int64_t writeAt, int64_t want, char* buffer) {
  if (readAt < 0) {
    loff_t outOffset = writeAt;
    ssize_t n = spliceThroughOwnPipe(in, out, outOffset, static_cast<size_t>(want));
    if (n >= 0) return n;
    // Only these two errors say that splice does not suit this input; others are real read errors
    // and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return -1;  // EINVAL: the input is not a pipe
    // sendfile writes at the output's own position, which the splice above does not set. If the
    // seek or sendfile fails, the copy through the buffer takes over.
    if (lseek(out, writeAt, SEEK_SET) == writeAt) {
      do n = sendfile(out, in, nullptr, static_cast<size_t>(want));
      while (n < 0 && errno == EINTR);
      if (n >= 0) return n;
    }
  }
  want = std::min<int64_t>(want, 128 << 10);  // cache-sized pieces copy fastest
  // pread leaves the position of the input alone, so the caller alone keeps track of how far a
  // file has been read.
  ssize_t n = readAt < 0 ? readFully(in, buffer, want) : pread(in, buffer, static_cast<size_t>(want), readAt);
  if (n > 0 && !writeFully(out, buffer, n, writeAt)) fail("Cannot write medium data");
  return n;
}

// Writes a single track and reports on it; one is made for each track. The two numbers differ on a
// disc that already has tracks: with two there, the first new one is called "Track 01" in the
// messages and stored as track03.cdda.
class TrackWriter {
 public:
  // `number` is the track's number in this run, `discNumber` on the disc.
  TrackWriter(Drive& drive, const CdrecordArgs& args, int number, int discNumber)
      : drive_(drive), args_(args), number_(number), discNumber_(discNumber) {}

  // Writes one track; returns the blocks written.
  int64_t write(const CdrecordTrack& track, TrackSource& source, int64_t startBlock, int64_t limitBlocks) {
    int64_t sector = track.audio ? kAudioSectorSize : kBlockSize;
    // Stays -1 in a dummy run, which still reads the whole input, so the program feeding it and
    // the progress lines behave as in a real one.
    int outFd = -1;
    int64_t base = 0;
    if (!args_.dummy) {
      std::string path = track.audio ? audioPath() : drive_.imagePath();
      // An audio track has a file to itself and starts it afresh. Data tracks share one image,
      // which must not be truncated because it holds the earlier sessions.
      outFd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (track.audio ? O_TRUNC : 0), 0644);
      if (outFd < 0) fail("Cannot open " + path);
      // Track 2 starting at block 1000 goes to byte 2048000 of the image.
      base = track.audio ? 0 : startBlock * kBlockSize;
    }
    int64_t totalMb = source.bytes >= 0 ? source.bytes >> 20 : -1;
    // The fault's value is in megabytes: "3" lets 3145728 bytes pass.
    int64_t failAt = drive_.hasFault("writefail") ? std::atoll(drive_.fault("writefail").c_str()) << 20 : -1;
    double rate = drive_.speed > 0 ? drive_.speed * (track.audio ? 176400.0 : (drive_.medium.isDVD() ? 1385000.0 : kCdSpeedBytes)) : 0;
    Pacer pacer(rate);
    constexpr int64_t kChunk = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    int64_t done = 0;
    for (;;) {
      int64_t want = source.bytes >= 0 ? std::min(kChunk, source.bytes - done) : kChunk;
      if (want <= 0) break;
      // Ends a piece exactly at the failure point, then asks for 1 byte more. Only if that byte
      // exists does the write fail, so an input that ends right there succeeds.
      if (failAt >= 0) want = std::min(want, std::max<int64_t>(failAt - done, 1));
      // The same for the end of the medium: with room for 100 data blocks, 204800 bytes pass, and
      // the next byte makes (204801 + 2047) / 2048 = 101 blocks, one too many.
      if (limitBlocks >= 0) want = std::min(want, std::max<int64_t>(limitBlocks * sector - done, 1));
      int64_t readAt = track.path == "-" ? -1 : source.offset + done;
      int64_t got = outFd >= 0 ? transfer(source.fd, readAt, outFd, base + done, want, buffer.get())
                               : (readAt < 0 ? readFully(source.fd, buffer.get(), want)
                                             : pread(source.fd, buffer.get(), want, readAt));
      if (got < 0) fail("Input/output error. read error on input file");
      // The input may end before the size announced; the track is then as long as what arrived.
      if (got == 0) break;
      if (failAt >= 0 && done + got > failAt) writeFailure(done);
      if (limitBlocks >= 0 && (done + got + sector - 1) / sector > limitBlocks) {
        printCommand(stdout, "write_g1", "2A 00 00 00 00 00 00 00 1F 00", &kLbaOutOfRange);
        fflush(stdout);
        fail("A write error occured.");
      }
      done += got;
      pacer.pace(done);
      progress(done, totalMb, source.fd, false);
    }
    if (source.bytes > done && track.path == "-") source.bytes = done;  // input ended early
    // Counted from the bytes really moved, since the size may have been unknown or too large until
    // now.
    int64_t blocks = (done + sector - 1) / sector + track.padsize + (track.pad && !track.audio ? 15 : 0);
    if (outFd >= 0) {
      int64_t end = track.audio ? blocks * kAudioSectorSize : (startBlock + blocks) * kBlockSize;
      struct stat st;
      // Lengthening the file fills the rounding and padding with zeros. It is done only when the
      // file is too short, so it cannot cut off data that lies further on.
      if (fstat(outFd, &st) == 0 && st.st_size < end && ftruncate(outFd, end) != 0) fail("Cannot pad track");
      close(outFd);
    }
    // The closing line is printed even if the megabyte has not changed; with an unknown size, the
    // amount written serves as the total.
    progress(done, totalMb < 0 ? done >> 20 : totalMb, source.fd, true);
    printf("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", number_,
           static_cast<long long>(done), static_cast<long long>(blocks * sector), static_cast<long long>(blocks));
    return blocks;
  }

  std::string audioFile() const {
    char name[32];
    snprintf(name, sizeof name, "track%02d.cdda", discNumber_);
    return name;
  }

 private:
  std::string audioPath() const { return drive_.dir() + "/" + audioFile(); }

  void progress(int64_t done, int64_t totalMb, int fd, bool last) {
    int64_t mb = done >> 20;
    // Pieces from a pipe can be small, so a line appears only when a new megabyte is reached.
    // lastMb_ begins at -1 to let the line for 0 MB through.
    if (!last && mb == lastMb_) return;
    lastMb_ = mb;
    int fifo = fifoPercent(fd);
    if (totalMb >= 0)
      printf("\rTrack %02d: %4lld of %4lld MB written (fifo %3d%%) [buf 100%%]  %.1fx.", number_,
             static_cast<long long>(mb), static_cast<long long>(totalMb), fifo,
             drive_.speed > 0 ? drive_.speed * 1.0 : (args_.speed > 0 ? args_.speed * 1.0 : 48.0));
    else
      printf("\rTrack %02d: %4lld MB written (fifo %3d%%) [buf 100%%]  48.0x.", number_,
             static_cast<long long>(mb), fifo);
    if (last) printf("\n");
    // The line ends in no line feed, so without a flush a reader of the output would see the
    // progress late.
    fflush(stdout);
  }

  // Ends the program before the track list is saved: the bytes already in the image stay there,
  // but the disc's state does not mention them.
  [[noreturn]] void writeFailure(int64_t done) {
    printf("\n");
    printCommand(stdout, "write_g1", "2A 00 00 00 1F E0 00 00 1F 00", &kWriteError);
    printf("write track data: error after %lld bytes\n", static_cast<long long>(done));
    fail("A write error occured.");
  }

  Drive& drive_;
  const CdrecordArgs& args_;
  int number_;
  int discNumber_;
  int64_t lastMb_ = -1;
};

void printHeader(const Drive& drive, const CdrecordArgs& args) {
  if (args.verbose) {
    printf("TOC Type: 1 = CD-ROM\nscsidev: '%s'\nscsibus: 0 target: %d lun: 0\n", args.device.c_str(),
           drive.index);
    printf("Linux sg driver version: 3.5.27\nWodim version: 1.1.11\nSCSI buffer size: 64512\n");
    printInquiry(stdout, drive);
    printf("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    printf("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    printf("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    printf("Drive buf size : 1053696 = 1029 KB\nFIFO size      : 4194304 = 4096 KB\n");
  }
}

// Checks the drive and the medium, opens and announces all tracks, works out the room left, writes
// the tracks one behind the other and then records them. The announcements come before the checks
// of the medium's type and free space, so they are printed even for a disc that is then refused.
int writeTracks(Drive& drive, const CdrecordArgs& args) {
  printHeader(drive, args);
  if (drive.kind != "writer") fail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  requireMedium(drive, args);
  if (drive.hasFault("highspeed")) {
    printf("Trying to use high speed medium on low speed writer.\n");
    fail("Cannot write medium.");
  }
  std::vector<std::unique_ptr<TrackSource>> sources;
  int64_t totalBlocks = 0;
  int number = 0;
  for (const CdrecordTrack& track : args.tracks) {
    // Opening all inputs first means that a missing last file is noticed before the first track is
    // written.
    sources.push_back(openTrack(track));
    TrackSource& s = *sources.back();
    ++number;
    if (s.bytes < 0) {
      printf("Track %02d: data  unknown length", number);
      // A block is 2 KB, so padsize in blocks is doubled for the message.
      printf(track.padsize ? "    padsize:  %lld KB\n" : "\n", static_cast<long long>(track.padsize * 2));
    } else if (track.audio) {
      // Audio blocks are frames, 75 to the second. The last field is in hundredths: 37 frames
      // print as 37 * 100 / 75 = 49.
      int64_t frames = s.blocks;
      printf("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) no preemp%s\n", number,
             static_cast<long long>(s.bytes >> 20), static_cast<long long>(frames / 4500),
             static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75 * 100 / 75),
             track.pad ? " pad" : "");
    } else {
      printf("Track %02d: data  %4lld MB        %s\n", number, static_cast<long long>(s.bytes >> 20),
             track.padsize ? "padsize:  ok" : "");
    }
    totalBlocks += s.blocks;
  }
  printf("Total size:     %4lld MB (", static_cast<long long>(totalBlocks * kBlockSize >> 20));
  printMsf(stdout, totalBlocks - 150);
  printf(") = %lld sectors\n", static_cast<long long>(totalBlocks));
  Medium& m = drive.medium;
  printf("Current Secsize: 2048\n");
  printAtip(drive);
  if (m.isDVD() || !m.writable()) {
    fflush(stdout);
    fail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  }
  // Must precede the sum below: a closed disc is stored with a next writable address of -1, which
  // would make it look emptier than blank.
  if (m.closed()) fail("Cannot read first writable address");
  int64_t current = m.capacity - m.nwa;
  // Leaves at most 11000 blocks over after this job, however large the medium is.
  if (drive.hasFault("noroom")) current = std::min(current, totalBlocks + 11000);
  int64_t remaining = current - totalBlocks;
  printf("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n", static_cast<long long>(m.capacity),
         static_cast<long long>(current), static_cast<long long>(remaining));
  // The "nofit" fault brings the warning even when the data fits; the writing then succeeds as
  // long as it stays within `current`.
  bool mayNotFit = remaining < 0 || drive.hasFault("nofit");
  if (mayNotFit) {
    printf("WARNING: Data may not fit on current disk.\n");
    if (!args.overburn) fprintf(stderr, "wodim: Data may not fit on current disk.\n");
    else printf("WARNING: Write past official disk size, overburning.\n");
  }
  if (drive.hasFault("reload")) {
    printf("Re-load disk and hit <CR>");
    fflush(stdout);
    fail("Cannot load medium.");
  }
  int speed = args.speed > 0 ? args.speed : 48;
  printf("Starting to write CD/DVD at speed %d.0 in %s %s mode for %s session.\n", speed,
         args.dummy ? "dummy" : "real", args.dao ? "SAO" : "TAO", args.multi ? "multi" : "single");
  // The countdown runs only on a drive with a speed set, for 9 seconds unless gracetime says
  // otherwise; other drives start at once.
  int grace = drive.speed > 0 ? (args.gracetime >= 0 ? args.gracetime : 9) : 0;
  for (int left = grace; left > 0; --left) {
    printf("\rLast chance to quit, starting %s write in %4d seconds.", args.dummy ? "dummy" : "real", left);
    fflush(stdout);
    sleep(1);
  }
  printf("\rLast chance to quit, starting %s write in    0 seconds. Operation starts.\n",
         args.dummy ? "dummy" : "real");
  fflush(stdout);
  hangIfAsked(drive, "cdrecord");
  printf("Waiting for reader process to fill input buffer ... input buffer ready.\n");
  printf("BURN-Free is ON.\nPerforming OPC...\n");
  // In blocks, counted from m.nwa. It applies only after the warning above and without -overburn;
  // -1 writes without a limit.
  int64_t limit = mayNotFit && !args.overburn ? current : -1;
  int64_t start = m.nwa;
  int session = m.sessions() + 1;
  // New tracks are collected here and not in m.tracks, whose size is used in the loop to number
  // them on the disc and must not grow meanwhile.
  std::vector<Track> written;
  number = 0;
  for (size_t i = 0; i < args.tracks.size(); ++i) {
    ++number;
    printf("Starting new track at sector: %lld\n", static_cast<long long>(start));
    TrackWriter writer(drive, args, number, number + static_cast<int>(m.tracks.size()));
    // Each track gets what the earlier ones left: of a limit of 1000 blocks, 600 remain after a
    // first track of 400. m.nwa still holds the start of the session here.
    int64_t blocks = writer.write(args.tracks[i], *sources[i], start, limit < 0 ? -1 : limit - (start - m.nwa));
    Track t;
    t.audio = args.tracks[i].audio;
    t.start = start;
    t.blocks = blocks;
    t.session = session;
    if (t.audio) t.file = writer.audioFile();
    written.push_back(t);
    start += blocks;
  }
  printf("Writing  time:    1.000s\nAverage write speed  %d.0x.\nMin drive buffer fill was 100%%\n", speed);
  printf("Fixating...\n");
  fflush(stdout);
  if (args.dummy) {
    printf("WARNING: Some drives don't like fixation in dummy mode.\n");
  } else {
    for (const Track& t : written) m.tracks.push_back(t);
    // The next session starts behind a gap, longer after the first session than after later ones.
    int64_t next = start + (session == 1 ? kFirstSessionGap : kNextSessionGap);
    // Without -multi, or when the gap leaves no room, the disc is closed, which -1 stands for.
    m.nwa = args.multi && next < m.capacity ? next : -1;
    // Until this save the drive's stored state does not list the new tracks.
    drive.save();
  }
  printf("Fixating time:    1.000s\n");
  return 0;
}

}  // namespace

// Returns bytes, or -1 for an empty, negative or malformed size. The whole rest of the text must
// be a known unit: "2s" gives 4096 and "1m" 1048576, but "1mb" gives -1.
int64_t parseCdrecordSize(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0) return -1;
  static const std::map<std::string, int64_t> units = {
      {"", 1}, {"s", 2048}, {"S", 2048}, {"k", 1024}, {"K", 1024}, {"m", 1 << 20}, {"M", 1 << 20},
      {"f", 2352}, {"b", 1}};
  auto it = units.find(end);
  return it == units.end() ? -1 : value * it->second;
}

// Goes through the arguments in order, because the options for tracks apply to the tracks named
// after them. It does not stop at an error: the last one found is left in `error` for the caller
// to report.
CdrecordArgs parseCdrecordArgs(const std::vector<std::string>& args) {
  CdrecordArgs a;
  bool audio = false, pad = false, isosize = false;
  int64_t tsize = -1, padsize = 0;
  // Options that take no value. Those with an empty function are accepted and have no effect, so
  // that a command line using them is not refused.
  static const std::map<std::string, std::function<void(CdrecordArgs&)>> flags = {
      {"-v", [](CdrecordArgs& x) { ++x.verbose; }},     {"-verbose", [](CdrecordArgs& x) { ++x.verbose; }},
      {"-V", [](CdrecordArgs& x) { ++x.scsiVerbose; }}, {"-Verbose", [](CdrecordArgs& x) { ++x.scsiVerbose; }},
      {"-dummy", [](CdrecordArgs& x) { x.dummy = true; }}, {"-multi", [](CdrecordArgs& x) { x.multi = true; }},
      {"-overburn", [](CdrecordArgs& x) { x.overburn = true; }}, {"-dao", [](CdrecordArgs& x) { x.dao = true; }},
      {"-sao", [](CdrecordArgs& x) { x.dao = true; }},  {"-eject", [](CdrecordArgs& x) { x.eject = true; }},
      {"-load", [](CdrecordArgs& x) { x.load = true; }}, {"-atip", [](CdrecordArgs& x) { x.atip = true; }},
      {"-toc", [](CdrecordArgs& x) { x.toc = true; }},  {"-msinfo", [](CdrecordArgs& x) { x.msinfo = true; }},
      {"-scanbus", [](CdrecordArgs& x) { x.scanbus = true; }}, {"-inq", [](CdrecordArgs& x) { x.inq = true; }},
      {"-version", [](CdrecordArgs& x) { x.version = true; }}, {"--version", [](CdrecordArgs& x) { x.version = true; }},
      {"-help", [](CdrecordArgs& x) { x.help = true; }}, {"-h", [](CdrecordArgs& x) { x.help = true; }},
      {"-tao", [](CdrecordArgs&) {}}, {"-waiti", [](CdrecordArgs&) {}}, {"-immed", [](CdrecordArgs&) {}},
      {"-force", [](CdrecordArgs&) {}}, {"-nofix", [](CdrecordArgs&) {}}, {"-s", [](CdrecordArgs&) {}},
      {"-silent", [](CdrecordArgs&) {}}, {"-xa", [](CdrecordArgs&) {}}, {"-xa1", [](CdrecordArgs&) {}},
      {"-mode2", [](CdrecordArgs&) {}}, {"-nopad", [](CdrecordArgs&) {}}, {"-raw", [](CdrecordArgs&) {}},
      {"-ignsize", [](CdrecordArgs&) {}}, {"-swab", [](CdrecordArgs&) {}}, {"-copy", [](CdrecordArgs&) {}},
      {"-nocopy", [](CdrecordArgs&) {}}, {"-preemp", [](CdrecordArgs&) {}}, {"-nopreemp", [](CdrecordArgs&) {}},
      {"-text", [](CdrecordArgs&) {}}, {"-shorttrack", [](CdrecordArgs&) {}}};
  // Options with a value that are likewise accepted and then ignored.
  static const char* ignoredKeys[] = {"driveropts", "fs", "ts", "timeout", "debug", "kdebug", "kd", "driver",
                                      "mcn", "isrc", "index", "textfile", "cuefile", "pregap", "defpregap", "msifile"};
  for (const std::string& arg : args) {
    auto eq = arg.find('=');
    std::string key = eq == std::string::npos ? "" : arg.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (auto f = flags.find(arg); f != flags.end()) f->second(a);
    else if (arg == "-audio") audio = true;
    else if (arg == "-data") audio = false;
    else if (arg == "-pad") pad = true;
    else if (arg == "-isosize") isosize = true;
    else if (key == "dev") a.device = value;
    else if (key == "speed") a.speed = std::atoi(value.c_str());
    else if (key == "gracetime") a.gracetime = std::atoi(value.c_str());
    else if (key == "blank") a.blank = value;
    else if (key == "tsize" || key == "padsize") {
      // "padsize=15s" is 30720 bytes and becomes 15 blocks; a remainder below one block is
      // dropped.
      int64_t size = parseCdrecordSize(value);
      if (size < 0) a.error = "Bad size '" + value + "'.";
      if (key == "tsize") tsize = size;
      else padsize = size / kBlockSize;
    } else if (!key.empty() && std::find(std::begin(ignoredKeys), std::end(ignoredKeys), key) != std::end(ignoredKeys)) {
    } else if (arg.size() > 1 && arg[0] == '-') {
      a.error = "Bad Option: " + arg + ".";
    } else if (!key.empty() && arg.find('/') == std::string::npos) {
      // An unknown "key=value" is an error, but one with a slash in it is taken as a path:
      // "/tmp/a=b.iso" is a track, "a=b.iso" is not. A lone "-" passes the test before this one
      // and means standard input.
      a.error = "Bad Option: " + arg + ".";
    } else {
      CdrecordTrack track;
      track.path = arg;
      // The ending ".wav" makes a track audio even without -audio, whereas other audio files need
      // the option.
      track.audio = audio || (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".wav") == 0);
      track.pad = pad;
      track.isosize = isosize;
      track.tsize = tsize;
      track.padsize = padsize;
      a.tracks.push_back(track);
      // tsize, padsize and -isosize hold for one track and are cleared here; -audio and -pad stay
      // in force for the tracks that follow.
      tsize = -1;
      padsize = 0;
      isosize = false;
    }
  }
  return a;
}

// Picks one job in a fixed order: errors, version, help and bus scan first, since they need no
// particular drive, then inquiry and load, then disc information before blanking before writing.
// An eject can be added to these last three or stand alone.
int runCdrecord(const std::vector<std::string>& argv) {
  CdrecordArgs args = parseCdrecordArgs(argv);
  if (!args.error.empty()) {
    fprintf(stderr, "wodim: %s\n", args.error.c_str());
    fputs(kHelpText, stderr);
    return kExitFailure;
  }
  if (args.version) {
    fputs(kVersionText, stdout);
    return 0;
  }
  if (args.help) {
    fputs(kHelpText, stderr);
    return 0;
  }
  if (args.scanbus) return scanbus();
  if (args.device.empty()) args.device = "0,0,0";
  Drive drive;
  try {
    drive = openDrive(args.device);
  } catch (const std::exception& e) {
    fprintf(stderr, "wodim: %s\n", e.what());
    return kExitFailure;
  }
  hangIfAsked(drive, "cdrecord");
  // True when the tray is only to be moved. Such a run must not trigger the autoload, which is
  // meant for the start of a job.
  bool trayOnly = (args.load || args.eject) && args.tracks.empty() && args.blank.empty() &&
                  !args.inq && !args.atip && !args.toc && !args.msinfo;
  if (!trayOnly) drive.autoloadIfOpen(State::outputDir(State::root()));
  if (args.inq) return inquiry(drive, args);
  if (args.load && args.tracks.empty() && args.blank.empty()) {
    drive.trayOpen = false;
    drive.save();
    return 0;
  }
  int result = 0;
  // These may be combined and print in this order; one check of the medium serves them all.
  if (args.atip || args.toc || args.msinfo) {
    requireMedium(drive, args);
    if (args.atip) printAtip(drive);
    if (args.toc) result = printToc(drive);
    if (args.msinfo) result = printMsinfo(drive);
  } else if (!args.blank.empty()) {
    printHeader(drive, args);
    result = blank(drive, args);
  } else if (!args.tracks.empty()) {
    result = writeTracks(drive, args);
  } else if (!args.eject) {
    fprintf(stderr, "wodim: No tracks specified. Need at least one.\n");
    return kExitFailure;
  }
  // Reached only when the work went through: fail() ends the process earlier, so after a failed
  // burn the tray stays as it was.
  if (args.eject) ejectTray(drive);
  fflush(stdout);
  return result;
}

}  // namespace vel::emu
