// DVD+RW and DVD+R media: writing a session with growisofs (a data
// session through the image maker's options, an uploaded ISO image as is),
// formatting with dvd+rw-format, blanking a DVD+RW with growisofs, and the
// retries of a DVD write (a first write on a blank medium is redone with
// "-Z"). The DVD+RW connection handler's overrides delegate here.
//
// Whatever ends a run, its Process (on this thread's stack) kills and
// reaps the tool; the empty directory written to blank a DVD+RW is made
// privately (mkdtemp) for each run and removed afterwards.
//
// The line parsers work on text alone. Debian's growisofs names the image
// maker it runs ("Executing 'genisoimage -C a,b ..."), the emulator
// "mkisofs": any program name is accepted. Sense errors come as ":-[
// SENSE KEY=...", ":-[ LBA=..." or, from the real tool, ":-[ WRITE@LBA=...
// failed with SK=...".
//
// Functions on the connection's thread.
#pragma once

namespace vel {

class BurnConnection;

struct GrowisofsLine {
  enum Kind {
    kOther,
    kCannotOpen,    // ":-( unable to open64(": the device cannot be opened
    kSenseError,    // the drive reported a failed command
    kMultiSession,  // "Executing '<image maker> -C a,b"
    kProgress,      // "done/total" bytes
    kNoRoom,        // ":-( <device>: free blocks are free, needed to be written!"
  };
  Kind kind = kOther;
  int sessionStart = 0;
  int sessionNext = 0;
  long long done = 0;   // progress: bytes done; no room: the free blocks
  long long total = 0;  // progress: bytes in all; no room: the blocks needed
  double ringBuffer = -1;  // progress: "RBU n%", the fill of growisofs's input; -1 when absent
};
GrowisofsLine parseGrowisofsLine(const char* line);

// The percent of a "done/total" byte line, in 64-bit kilobytes.
long long bytesPercent(long long done, long long total);

// "* formatting %f": the percent, or -1 for any other line.
double parseFormatLine(const char* line);

// Blocks of 2048 bytes on a single-layer DVD. A DVD or BD run starts
// with the medium record's total and current blocks at the single-layer
// figure of the client's medium (Media.h); when growisofs reports the free
// blocks (a session too large) the drive's figure replaces it.
constexpr int kDVDBlocks = 2295104;

// The progress state of one growisofs write: where the image maker's
// percent stood when a multi-session write began (-1 until its first
// percent line), so that the percent shown covers only the new session.
struct GrowisofsProgress {
  double base = 0;
};
// One output line of a growisofs write: sent as MKISOFS; the medium
// record's blocks and the "percentDone" and "KByte" hints follow its
// progress and its image maker's lines. Throws "unable to open <device>"
// and the drive's sense error line.
void followGrowisofsLine(BurnConnection& connection, const char* line, GrowisofsProgress& state);
// One output line of a DVD+RW blanking run: sent as MKISOFS, a progress
// line as "percentDone".
void followDVDBlankLine(BurnConnection& connection, const char* line);
// One output line of dvd+rw-format: sent as MKISOFS, its percent as
// "percentDone".
void followFormatLine(BurnConnection& connection, const char* line);

// The blanking of a DVD+RW or BD-RE (growisofs "-Z" onto the device from
// /dev/zero for "all", else from an empty directory) or of a DVD-RW
// (blankWithFormat); other media are blanked with cdrecord
// (run_cdrecordBlank of DiscOperations.h). Throws "growisofs failed",
// "growisofs timeout", "unable to open <device>".
void blankDVD(BurnConnection& connection, const char* mode);

// A DVD-RW blanked by dvd+rw-format: "-blank=full" for "all", "-blank"
// for the other modes. Throws "dvd+rw-format failed".
void blankWithFormat(BurnConnection& connection, const char* mode);

// Formats when the client asked for it, then up to three growisofs runs:
// an unopenable device is tried again, a blank medium (or blank TOC) is
// formatted or written with "-Z" on the next try. Once the tries are used
// up the last error is thrown. `mediumFoundBlank` is the connection's flag.
void writeDVD(BurnConnection& connection, bool& mediumFoundBlank);

// One dvd+rw-format run. Throws "dvd+rw-format failed" for a result
// other than 0 and "run_DVDplusRW_format timeout".
void formatDVD(BurnConnection& connection);

// One growisofs write of the session ("-Z" when `mediumFoundBlank`, blank
// TOC, format or an image track; "-M" otherwise; "-dvd-compat" to close a
// DVD-R, DVD-RW or BD-R when close CD is on). Throws "may not fit" when
// growisofs reports too few free blocks, "growisofs
// failed" for a result other than 0, "growisofs timeout", "unable to open
// <device>" and the drive's sense error line.
void growisofs(BurnConnection& connection, bool mediumFoundBlank);

}  // namespace vel
