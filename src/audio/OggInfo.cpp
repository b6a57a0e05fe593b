#include "audio/OggInfo.h"

#include <sys/stat.h>

#include <memory>

#include "core/Exception.h"
#include "core/Handles.h"

namespace vel {

namespace {

constexpr int kTailSearch = 16384;

// Reads up to the six bytes "vorbis" that follow the byte 1 (the packet
// type of the identification header). A byte that breaks a match is
// remembered as the byte in front of the next match and is not itself
// tried as its first byte.
void findIdentificationHeader(FILE* in) {
  static const char kWord[] = "vorbis";
  int matched = 0;
  int before = -1;
  for (;;) {
    int c = getc(in);
    if (c == EOF) throw new Exception("no Vorbis identification header");
    if (c != kWord[matched]) {
      before = c;
      matched = 0;
      continue;
    }
    if (++matched < 6) continue;
    if (before == 1) return;
    before = c;
    matched = 0;
  }
}

// Scans to the end for page starts "OggS" + version 0 and keeps the
// granule position of the last page flagged first or last of a stream.
void scanPages(FILE* in, OggInfo& info) {
  static const unsigned char kCapture[] = {'O', 'g', 'g', 'S', 0};
  int matched = 0;
  for (int c = getc(in); c != EOF; c = getc(in)) {
    if (c != kCapture[matched]) {
      matched = c == kCapture[0] ? 1 : 0;
      info.searchOffset++;
      continue;
    }
    if (++matched < 5) continue;
    matched = 0;
    int headerType = getc(in);
    unsigned char granule[8];
    if (headerType == EOF || fread(granule, 1, sizeof granule, in) != sizeof granule) return;
    if ((headerType & 0x06) == 0) continue;
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | granule[i];
    info.granulePosition = static_cast<int64_t>(value);
  }
}

}  // namespace

int32_t readLE32(FILE* stream) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    int c = getc(stream);
    if (c == EOF) throw new Exception("Unexpected end of input stream");
    value |= static_cast<uint32_t>(c) << (8 * i);
  }
  return static_cast<int32_t>(value);
}

void oggInfo(OggInfo& info, const char* path) {
  FileHandle file(fopen(path, "rb"));
  if (!file) throw new Exception(String::empty + "Cannot open " + path);
  FILE* in = file.get();
  struct stat status;
  long long size = fstat(fileno(in), &status) == 0 ? status.st_size : 0;
  info.fileSize = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  info.granulePosition = 0;
  findIdentificationHeader(in);
  info.vorbisVersion = readLE32(in);
  if (info.vorbisVersion > 0) {
    throw new Exception("unknown vorbis_version %d", info.vorbisVersion);
  }
  int channels = getc(in);
  info.channels = channels == EOF ? -1 : channels;
  info.sampleRate = readLE32(in);
  // To 16384 bytes before the end; a short file stays where it is.
  long long target = size - kTailSearch;
  info.searchOffset = static_cast<int>(target);
  long long here = ftell(in);
  if (target < 0 || fseek(in, static_cast<long>(target - here), SEEK_CUR) != 0) {
    info.searchOffset = static_cast<int>(here);
  }
  scanPages(in, info);
}

int oggSeconds(const OggInfo& info) {
  return info.sampleRate > 0 ? static_cast<int>(info.granulePosition / info.sampleRate) : 0;
}

}  // namespace vel
