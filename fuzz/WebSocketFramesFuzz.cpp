// The WebSocket frame reader on any bytes a browser's connection could
// deliver, taken in pieces whose sizes come from the input itself (so a
// frame head split anywhere is reached). Checks what the reader promises:
// it stops at the first fault with a close code of the protocol and a
// text, hands out no more payload than it was given, takes nothing after
// a fault, and a client close carries a valid code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/WebSocketFrames.h"

using namespace vel;

namespace {

struct Counter : WebSocketFrameReader::Handler {
  void onData(const char*, size_t n) override { data += n; }
  void onPing(const std::string& p) override {
    if (p.size() > WebSocketFrameReader::kMaxControl) abort();
  }
  void onClose(int code) override { closeCode = code; }
  size_t data = 0;
  int closeCode = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + bytes[0] % 64;
  std::vector<char> input(bytes + 1, bytes + size);
  WebSocketFrameReader reader;
  Counter counter;
  bool ok = true;
  for (size_t at = 0; at < input.size(); at += step) {
    size_t n = std::min(step, input.size() - at);
    bool now = reader.take(input.data() + at, n, counter);
    if (!ok && now) abort();
    ok = ok && now;
  }
  if (counter.data > input.size()) abort();
  if (!ok) {
    int code = reader.errorCode();
    if (code != 1002 && code != 1003 && code != 1009) abort();
    if (reader.errorText().empty()) abort();
  }
  if (reader.closed() && counter.closeCode == 0) abort();
  return 0;
}
