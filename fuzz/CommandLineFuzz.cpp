// A command line as a client sends it: split into words the way the
// command session does (into the session's own word buffers), then every
// argument decoded with both protocol rules and listed again. Checks that
// no word passes its buffer and that the words after the last are empty.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "core/String.h"
#include "protocol/Escapes.h"

using namespace vel;

namespace {

constexpr int kMaxWords = 5;
constexpr int kWordSize = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The session reads at most one buffer's worth of line.
  std::string line = fuzz::textOf(data, size < kWordSize ? size : kWordSize - 1);
  static char words[kMaxWords][kWordSize];
  memset(words, 'x', sizeof words);
  int count = splitCommandLine(line.c_str(), &words[0][0], kWordSize, kMaxWords);
  if (count < 0 || count > kMaxWords) abort();
  for (int i = 0; i < kMaxWords; i++) {
    if (memchr(words[i], '\0', kWordSize) == nullptr) abort();
    if (i >= count && words[i][0] != '\0') abort();
    if (i < count && (words[i][0] == '\0' || strpbrk(words[i], " \t\n\v\f\r") != nullptr)) abort();
  }
  for (int i = 1; i < count; i++) {
    for (int protocol : {3, 4}) {
      char decoded[kWordSize];
      memcpy(decoded, words[i], kWordSize);
      decodeArgument(decoded, protocol, protocol == 4);
      std::unique_ptr<String> listed(escapeName(decoded));
    }
  }
  return 0;
}
