// Verifying a written disc: the verify program (verifyPath) compares the
// writer's medium with its source (the session's data track or image, or
// the master in the reader for a copy); its lines reach the client with
// the tag "Velverify", its numeric lines become progress, its "error:"
// lines are counted. The line classification works on text alone.
//
// Functions on the connection's thread; the program runs as a Process on
// that thread's stack.
#pragma once

#include <string>

namespace vel {

class BurnConnection;
struct DiscInfo;

// What a line of the verify program says.
enum VerifyLineKind { kVerifyProgress, kVerifyError, kVerifyText };
// A line that begins with a decimal number (blanks before it allowed)
// gives kVerifyProgress and the number in `megabytes`; one starting with
// "error:" kVerifyError; anything else kVerifyText.
VerifyLineKind classifyVerifyLine(const char* line, int& megabytes);
// Percent of the written amount that `megabytes` make: the kilobytes
// written from the medium record (102400 when it holds none).
int verifyPercent(const DiscInfo& info, int megabytes);

// What the lines of one verify run told so far.
struct VerifyRun {
  std::string lastText;
  int errors = 0;
};
// One line of the verify program: sent with the tag "Velverify" (unless
// empty); a progress line as "percentDone" and the writer's percent, an
// error line counted and logged; error and text lines become the run's
// last text.
void followVerifyLine(BurnConnection& connection, VerifyRun& run, const char* line);

// Verifies the medium in the reserved writer; returns when it verified or
// when there is nothing to verify (laser off, an audio session). Throws
// "N verify errors" (a data session) or the program's last text line.
void verify(BurnConnection& connection);
// The same for a copy: the source is always the master in the reserved
// reader, also when the client has a session open.
void verifyCopy(BurnConnection& connection);

}  // namespace vel
