// The MP3, Ogg Vorbis and WAV header readers on any file, and the two
// in-memory header parsers on its first bytes. Errors are thrown as
// Exception pointers and are expected; crashes, overreads and undefined
// behaviour are not.
#include <memory>

#include "FuzzInput.h"
#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::asFile(data, size, "fuzzed-audio");
  fuzz::tolerating([&] {
    Mp3Info info;
    mp3Info(info, path.c_str());
    mp3Seconds(info);
  });
  fuzz::tolerating([&] {
    OggInfo info;
    oggInfo(info, path.c_str());
    oggSeconds(info);
  });
  fuzz::tolerating([&] {
    WavInfo info;
    wavInfo(info, path.c_str());
    wavSeconds(info);
    isCDFormat(info);
  });
  if (size >= 4) {
    Mp3Info info;
    parseMp3Header(info, data);
  }
  if (size >= 44) {
    fuzz::tolerating([&] {
      WavInfo info;
      parseWavHeader(info, data, static_cast<int>(size));
    });
  }
  return 0;
}
