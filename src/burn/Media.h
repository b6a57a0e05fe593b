// The media a client can ask for with setMedium: their codes in the option
// record, their protocol words, and what writing each of them needs. One
// constant table, read by any thread.
//
// CD media go to cdrecord; every DVD and BD medium goes to growisofs. The
// families differ in what closes, blanks and formats them:
// - DVD-R, DVD-RW and BD-R are closed with growisofs "-dvd-compat" when the
//   disc is not to take further sessions (DVD+R keeps its old arguments);
// - DVD+RW and BD-RE are blanked by growisofs writing over them (the way
//   DVD+RW always was); DVD-RW is blanked by dvd+rw-format "-blank" (fast)
//   or "-blank=full" (all), which leaves it in sequential mode;
// - a blank BD-RE (or a DVD-RW to be overwritten in place) is formatted by
//   dvd+rw-format or by growisofs's own pre-format on the first "-Z".
// Capacities are those of single- and dual-layer discs in bytes.
#pragma once

namespace vel {

enum class MediumFamily { kCD, kDVD, kBD };

struct MediumKind {
  int code;
  const char* word;  // the setMedium word (CD: "CD-R"; any unknown word is CD too)
  MediumFamily family;
  bool closedWithDVDCompat;
  bool blankedByFormat;  // dvd+rw-format -blank; else growisofs when rewritable
  bool rewritable;
  long long capacity;
  long long dualLayerCapacity;
};

// The medium of a setMedium word (compared without regard to case), or
// null for a word that names no DVD or BD medium (those mean CD).
const MediumKind* mediumByWord(const char* word);
// The medium of an option record's code; CD for an unknown code.
const MediumKind& mediumByCode(int code);
// "CD-R | DVD+RW | DVD+R | DVD-R | DVD-RW | BD-R | BD-RE": every word.
const char* mediumWords();
// Blocks of 2048 bytes of a single-layer disc of `medium`.
int mediumBlocks(const MediumKind& medium);

}  // namespace vel
