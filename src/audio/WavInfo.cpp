/*
 * Decodes the fields at fixed offsets in the first 44 bytes of a file and looks at nothing after
 * them; the playing time and the CD check are then worked out from those fields alone.
 */
#include "audio/WavInfo.h"

#include <cstdio>
#include <cstring>

#include "core/Exception.h"

namespace vel {

namespace {

int le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

int le32(const unsigned char* p) {
  // Each byte is widened to unsigned first, so that a top byte of 128 or more is not shifted into
  // the sign bit of an int.
  return static_cast<int>(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8) |
                          (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[3]) << 24));
}

}  // namespace

void parseWavHeader(WavInfo& info, const unsigned char* header, int length) {
  if (length < 44 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) {
    throw new Exception("is not a WAV");
  }
  info.format = le16(header + 20);
  info.channels = le16(header + 22);
  info.sampleRate = le32(header + 24);
  info.byteRate = le32(header + 28);
  info.blockAlign = le16(header + 32);
  info.dataSize = le32(header + 40);
  // Checked last, so info is already filled when this throws.
  if (info.format != 1) throw new Exception("has an invalid format");
}

void wavInfo(WavInfo& info, const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + path);
  unsigned char header[44];
  int length = static_cast<int>(fread(header, 1, sizeof header, file));
  fclose(file);
  parseWavHeader(info, header, length);
}

int wavSeconds(const WavInfo& info) {
  return info.byteRate > 0 ? info.dataSize / info.byteRate : 0;
}

bool isCDFormat(const WavInfo& info) {
  // Bits per sample come from the block: 4 * 8 / 2 = 16. Testing channels first keeps a zero out
  // of the division.
  return info.channels == 2 && info.blockAlign * 8 / info.channels == 16 &&
         info.sampleRate == 44100;
}

bool isCDFormatFile(const char* path) {
  WavInfo info;
  wavInfo(info, path);
  return isCDFormat(info);
}

}  // namespace vel
