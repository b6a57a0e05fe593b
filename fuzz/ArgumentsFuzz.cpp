// The argument rules of the command protocol on any bytes: both argument
// decodings (protocol 3 backslashes, later "%XX"/"%uXXXX" with and without
// UTF-8), the listing escape of what was decoded, the path checks and the
// number arguments. Checks the promises the headers make: decoding never
// lengthens a word, a listed name never holds a blank, a path component
// never holds "/" and is never "." or "..".
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "core/String.h"
#include "protocol/Arguments.h"
#include "protocol/Escapes.h"

using namespace vel;

namespace {

void checkEscape(const char* name) {
  std::unique_ptr<String> listed(escapeName(name));
  if (strchr(listed->c_str(), ' ') != nullptr) abort();
}

void checkComponent(const char* name) {
  std::unique_ptr<String> component(pathComponent(name));
  const char* text = component->c_str();
  if (strchr(text, '/') != nullptr || *text == '\0' || strcmp(text, ".") == 0 ||
      strcmp(text, "..") == 0) {
    abort();
  }
}

void checkNumbers(const char* word) {
  long long count = -7;
  if (parseCount(word, 1LL << 40, &count) && (count < 0 || count > (1LL << 40))) abort();
  int mode = -7;
  if (parseMode(word, &mode) && (mode < 0 || mode > 07777)) abort();
  int leading = 0;
  parseLeadingInt(word, &leading);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string word = fuzz::textOf(data, size);
  checkNumbers(word.c_str());
  fuzz::tolerating([&] { checkPath(word.c_str()); });
  for (int protocol : {3, 4}) {
    for (bool utf8 : {false, true}) {
      std::string decoded = word;
      decodeArgument(decoded.data(), protocol, utf8);
      if (strlen(decoded.c_str()) > word.size()) abort();
      checkEscape(decoded.c_str());
      checkComponent(decoded.c_str());
    }
  }
  return 0;
}
