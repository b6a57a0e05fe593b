// OggInfo is what the file list learns from an Ogg Vorbis file without
// decoding it: the identification header (version, channels, sample rate)
// and the granule position of the last first-page or last-page near the
// end, which gives the playing time. oggInfo fills it; a plain value owned
// by the caller.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vel {

struct OggInfo {
  int channels = 0;
  int sampleRate = 0;
  int fileSize = 0;
  int searchOffset = 0;
  int64_t granulePosition = 0;
  int vorbisVersion = 0;
};

// Reads `path` into `info`. Throws "Cannot open " + path, "no Vorbis
// identification header", "unknown vorbis_version " + number,
// "Unexpected end of input stream".
void oggInfo(OggInfo& info, const char* path);
// Four bytes of `stream` as a little-endian 32-bit number; throws
// "Unexpected end of input stream" at end of file.
int32_t readLE32(FILE* stream);
// Playing time in whole seconds: granule position / sample rate, 0 when
// the sample rate is not above 0.
int oggSeconds(const OggInfo& info);

}  // namespace vel
