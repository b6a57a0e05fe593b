/*
 * Acts out a disc-to-disc copy between two emulated drives. runCdrdao prints the banner, picks the
 * command and gathers the options in CopyArgs; copy() then loads both drives, refuses unsuitable
 * media and counts through the megabytes at the writer's pace, while the data itself moves by
 * whole-file copies. The new track list is built in a local Medium and handed to the writer after
 * the last track, so an error on the way returns before the writer is saved. Errors go through
 * failed(), whose result becomes the exit status.
 */
#include "CdrdaoEmulator.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace vel::emu {

namespace {

const char* kBanner = "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n";

struct CopyArgs {
  std::string source = "0,1,0", device = "0,0,0";
  bool simulate = false;
  int speed = 0;
};

// Flushes stdout first so that the error lands after the progress text when both streams share one
// destination. Returns 1 so that callers can end with "return failed(...)".
int failed(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

// 75 blocks make a second and 4500 a minute; unlike printMsf in CdrecordEmulator.cpp, no 150-block
// offset is added. 10000 blocks give "02:13:25( 10000)".
std::string msf(int64_t blocks) {
  char text[96];
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld(%6lld)", static_cast<long long>(blocks / 4500),
           static_cast<long long>(blocks / 75 % 60), static_cast<long long>(blocks % 75),
           static_cast<long long>(blocks));
  return text;
}

// Needs at least one track, because the leadout line reads tracks.back(); copy() refuses a blank
// source before it calls this.
void printTrackTable(const Medium& m) {
  printf("Track   Mode    Flags  Start                Length\n");
  printf("------------------------------------------------------------\n");
  int number = 0;
  for (const Track& t : m.tracks)
    printf("%2d      %-5s   %d      %s     %s\n", ++number, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4,
           msf(t.start).c_str(), msf(t.blocks).c_str());
  printf("Leadout %-5s   %d      %s\n\n", m.tracks.back().audio ? "AUDIO" : "DATA", m.tracks.back().audio ? 0 : 4,
         msf(m.endOfData()).c_str());
}

bool ready(const Drive& d) {
  return !d.trayOpen && d.medium.present() && !d.hasFault("nomedium") && !d.hasFault("becomingready");
}

int copy(const CopyArgs& a) {
  Drive reader, writer;
  try {
    std::string root = State::root();
    State::ensure(root);
    int r = State::resolve(root, a.source);
    if (r < 0) throw std::runtime_error("Cannot open SCSI device '" + a.source + "'.");
    reader = Drive::load(root, r);
    writer = openDrive(a.device);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  hangIfAsked(writer, "cdrdao");
  printf("%s:  VELEMU   %s\tRev: 1.00\n", reader.spec().c_str(), productName(reader).c_str());
  printf("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n");
  printf("%s:  VELEMU   %s\tRev: 1.00\n", writer.spec().c_str(), productName(writer).c_str());
  printf("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
  if (!ready(reader) || reader.medium.blank()) return failed("Unit not ready, giving up.");
  if (!ready(writer)) return failed("Unit not ready, giving up.");
  if (writer.kind != "writer" || !writer.medium.writable() || writer.medium.isDVD())
    return failed("Cannot write medium in recorder.");
  if (!writer.medium.blank()) return failed("Medium in recorder is not empty.");
  const Medium& source = reader.medium;
  printf("Reading toc data...\n\n");
  printTrackTable(source);
  int64_t total = source.endOfData();
  if (total > writer.medium.capacity) return failed("Length of toc exceeds capacity of medium.");
  int64_t totalMb = 0;
  // Each track is rounded down to whole megabytes on its own, as in the write loop below: two
  // tracks of 1.5 MB give 2, not 3, and doneMb ends at exactly totalMb.
  for (const Track& t : source.tracks) totalMb += (t.blocks * (t.audio ? kAudioSectorSize : kBlockSize)) >> 20;
  printf("Starting write at speed %d...\n", a.speed > 0 ? a.speed : 8);
  if (a.simulate) printf("Starting write simulation at speed %d...\n", a.speed > 0 ? a.speed : 8);
  printf("Pausing 10 seconds - hit CTRL-C to abort.\nProcess can be aborted with QUIT signal (usually CTRL-\\).\n");
  // The fault's value is the number of megabytes that still succeed: 3 lets three through and
  // fails on the fourth. -1 means no fault.
  int64_t failAt = writer.hasFault("writefail") ? std::atoll(writer.fault("writefail").c_str()) : -1;
  // The pace follows the drive's own speed, 176400 bytes a second for 1x; the --speed option
  // changes just the printed text.
  Pacer pacer(writer.speed * 176400.0);
  int64_t doneMb = 0, doneBytes = 0;
  int number = 0;
  Medium result = writer.medium;
  for (const Track& t : source.tracks) {
    ++number;
    printf("Writing track %02d (mode %s)...\n", number, t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");
    int64_t bytes = t.blocks * (t.audio ? kAudioSectorSize : kBlockSize);
    for (int64_t mb = 1; mb <= (bytes >> 20); ++mb) {
      if (failAt >= 0 && doneMb + 1 > failAt) {
        printf("\n");
        return failed("Write data failed.");
      }
      ++doneMb;
      pacer.pace(doneBytes + (mb << 20));
      printf("Wrote %lld of %lld MB (Buffer 100%%).\r", static_cast<long long>(doneMb),
             static_cast<long long>(totalMb));
      fflush(stdout);
    }
    doneBytes += bytes;
    if (a.simulate) continue;
    Track copyTrack = t;
    copyTrack.session = 1;
    if (t.audio) {
      char name[32];
      snprintf(name, sizeof name, "track%02d.cdda", number);
      fs::copy_file(reader.dir() + "/" + t.file, writer.dir() + "/" + name, fs::copy_options::overwrite_existing);
      copyTrack.file = name;
    }
    result.tracks.push_back(copyTrack);
  }
  printf("\nWrote %lld of %lld MB (Buffer 100%%).\n", static_cast<long long>(totalMb), static_cast<long long>(totalMb));
  if (!a.simulate) {
    // Data tracks share one image file, so it is copied once after the loop, unlike the audio
    // tracks with a file each.
    if (source.lastDataSessionStart() >= 0) fs::copy_file(reader.imagePath(), writer.imagePath(), fs::copy_options::overwrite_existing);
    // -1 leaves no address for a further session, as writeTracks in CdrecordEmulator.cpp does for
    // a disc written without -multi.
    result.nwa = -1;
    writer.medium = result;
    writer.save();
  }
  printf("Writing finished successfully.\n");
  return 0;
}

}  // namespace

int runCdrdao(const std::vector<std::string>& args) {
  fputs(kBanner, stdout);
  if (args.empty() || args[0] != "copy") {
    if (!args.empty() && args[0] == "scanbus") {
      std::string root = State::root();
      State::ensure(root);
      for (int i = 0; i < State::driveCount(root); ++i) {
        Drive d = Drive::load(root, i);
        printf("%s : VELEMU  , %s, 1.00\n", d.spec().c_str(), productName(d).c_str());
      }
      return 0;
    }
    printf("\nUsage: cdrdao <command> [options] [toc-file]\ncommand:\n  copy       - copies CD\n  scanbus    - scan for devices\n");
    // A call without arguments counts as success, an unknown command as failure.
    return args.empty() ? 0 : 1;
  }
  CopyArgs a;
  // 1 to 3 select the field that takes the value; 0 marks options whose value is swallowed, so
  // that it is not mistaken for a bare argument.
  static const std::map<std::string, int> withValue = {
      {"--source-device", 1}, {"--device", 2}, {"--speed", 3}, {"-v", 0}, {"--source-driver", 0},
      {"--driver", 0},        {"--buffers", 0}, {"--datafile", 0}, {"--blank-mode", 0}};
  for (size_t i = 1; i < args.size(); ++i) {
    auto it = withValue.find(args[i]);
    if (it == withValue.end()) {
      // Unknown options are skipped silently, while a bare word such as a toc-file name is
      // refused.
      if (args[i] == "--simulate") a.simulate = true;
      else if (args[i].rfind("-", 0) != 0) return failed("Illegal argument: " + args[i]);
      continue;
    }
    if (++i >= args.size()) return failed("Missing argument after: " + args[i - 1]);
    if (it->second == 1) a.source = args[i];
    else if (it->second == 2) a.device = args[i];
    else if (it->second == 3) a.speed = std::atoi(args[i].c_str());
  }
  return copy(a);
}

}  // namespace vel::emu
