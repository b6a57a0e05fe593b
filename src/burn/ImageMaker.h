// Image creation: the mkisofs command line built from the client's burn
// options, the configuration and the medium record, and the run that makes
// the reserved writer's image file (or, when images are made on the fly,
// only measures the image). The burn flow and the DVD writer call
// startMkisofs again for the run that feeds the writer.
//
// The image is made from the session's data track (its first track, a
// directory): mkisofs runs there with "." as the source, so the disc holds
// exactly the client's files, and the boot image path is resolved there.
// Client texts reach mkisofs only as the values of their options (a
// volume ID or boot image starting with "-" stays a value); a boot image
// that leads out of the data track is refused.
//
// Functions on the connection's thread; the Process belongs to the caller.
#pragma once

#include <string>

namespace vel {

class BurnConnection;
class Exception;
class Process;

// The image maker's own reason for a failure: the last line it printed
// that is neither a figure nor a note ("Uh oh, I cant find the boot
// catalog directory 'x'!").
class ImageMakerComplaint {
 public:
  static constexpr size_t kLongest = 200;
  void take(const char* line);
  // "can't make CD-image", with ": " and the reason when one was seen.
  Exception* newError() const;

 private:
  std::string last_;
};

// What one line of mkisofs output says. Fields not found keep -1.
struct MkisofsLine {
  // "Total extents scheduled to be written = %d".
  int scheduledExtents = -1;
  // "<n> extents written": n.
  int extentsWritten = -1;
  // A leading number followed by a blank: 2 x n kilobytes (the "KByte"
  // hint).
  long kiloBytes = -1;
  // A leading number followed by a point, read as a floating-point
  // number: the percent done.
  double percent = -1;
};
MkisofsLine parseMkisofsLine(const char* line);

// One line of the measuring or image-making run: sent as MKISOFS, the
// image figures into the medium record, the "KByte" or "percentDone"
// hint and the writer's percent.
void followMkisofsLine(BurnConnection& connection, const char* line);

// The session's data track directory (its first track when that is a
// directory), or "" when there is none.
std::string dataTrackOf(BurnConnection& connection);

// The reserved writer's image file; throws "no image file for the writer"
// when the configuration names none.
const char* imageFileOf(BurnConnection& connection);

// `process` is constructed on mkisofsPath (possibly with "-print-size"):
// adds the options, logs the command line and starts it in the data track
// directory, standard error apart when images are made on the fly onto a
// CD. Runs the multi-session query first on a CD whose session offsets are
// unknown. Throws what Process::start throws, "no data track" and
// "invalid boot image".
void startMkisofs(BurnConnection& connection, Process& process);

// Makes the image file (or measures the image on the fly), sending the
// MKISOFS lines and the "percentDone" and "KByte" hints; fills
// imageExtents and imageKBytes. Throws "can't make CD-image" (followed by
// ": " and the image maker's reason when it gave one) or "mkisofs
// timeout". A boot image that is no file of the session fails here too,
// before any writer run.
void run_mkisofs(BurnConnection& connection);

// Throws what the image would fail with for the session's boot image
// ("invalid boot image", "can't make CD-image: boot image X is not a file
// of the session"), so that a burn that blanks first fails before that.
void checkBootImage(BurnConnection& connection);

// The mkisofs arguments for the boot image of `size` bytes after its
// path: none for the floppy sizes, "-hard-disk-boot" above 10485759
// bytes, "-no-emul-boot" otherwise (and when the size is unknown, -1).
const char* bootEmulationOption(long long size);

}  // namespace vel
