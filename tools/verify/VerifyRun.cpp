/*
 * Turns the command line into a source, a device and a speed, picks the comparison that fits the
 * kind of source, and maps the outcome to a printed line and an exit status. Differences arrive
 * through the Verifier's error count, while a comparison that breaks off arrives as an exception.
 */
#include "VerifyRun.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Verifier.h"

namespace vel::verify {

bool parseArguments(int argc, char** argv, VerifyArguments& arguments) {
  int argi = 1;
  // rfind from position 0 is a prefix test, and 9 is the length of "maxSpeed=": "maxSpeed=8" gives
  // 8, while text that is no number gives 0.
  if (argi < argc && std::string(argv[argi]).rfind("maxSpeed=", 0) == 0)
    arguments.maxSpeed = std::atoi(argv[argi++] + 9);
  if (argc - argi != 2) {
    printf("usage: Velverify [maxSpeed=N] SOURCE DEVICE\n");
    return false;
  }
  arguments.source = argv[argi];
  arguments.device = argv[argi + 1];
  return true;
}

int verifyFailed(const std::string& text) {
  printf("Verify failed: %s\n", text.c_str());
  return 2;
}

namespace {

// Compares a source directory or image file, opened here; false when it
// cannot be opened or is neither.
bool compareSourceFile(Verifier& verifier, const std::string& path, const DiscLocation& disc) {
  DiscLocation source;
  source.name = path;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the type check below then
  // refuses it.
  source.file = FileHandle(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!source.file.valid() || fstat(source.file.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode))
    verifier.compareDirectory(source.file.get(), disc);
  else if (S_ISREG(st.st_mode))
    verifier.compareRaw(source, disc);
  else
    return false;
  return true;
}

}  // namespace

int verifyAndReport(const VerifyArguments& arguments, const OpenedDiscs& discs) {
  Verifier verifier(stdout);
  try {
    if (discs.sourceDisc) {
      verifier.compareRaw(*discs.sourceDisc, discs.disc);
    } else if (!compareSourceFile(verifier, arguments.source, discs.disc)) {
      printf("cannot open %s\n", arguments.source.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    // An exception yields status 2 even when differences were already printed.
    return verifyFailed(e.what());
  }
  if (verifier.errors() > 0) {
    printf("Verify failed: %d error%s\n", verifier.errors(), verifier.errors() == 1 ? "" : "s");
    return 1;
  }
  printf("Verify finished: 0 errors\n");
  return 0;
}

}  // namespace vel::verify
