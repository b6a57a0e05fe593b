/*
 * Finds the first MPEG audio frame header in a file, or checks four bytes already in memory, and
 * decodes its bit fields through lookup tables into a plain record. Both entry points test the
 * second and third bytes before the shared decoder runs, because it indexes the tables unchecked.
 * The playing time is then estimated from the file size and that single frame's bit rate.
 */
#include "audio/Mp3Info.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/Exception.h"
#include "core/Handles.h"

namespace vel {

namespace {

// Bit rates in kbit/s by bit-rate index 0..14; index 0 (free format)
// counts as 1 kbit/s so that a duration can still be shown.
// MPEG-1 layers 1, 2, 3, then MPEG-2 layer 1 and layers 2/3.
const int kBitRates[5][15] = {
    {1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Row is version - 1. The fourth column is the reserved code, which is stored as -1 and not
// rejected.
const int kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

// Layer code (bits 2-1 of the second byte) to layer number.
const int kLayers[4] = {0, 3, 2, 1};

// The bit rate of the reserved layer 0 is taken as 0: its duration is 0.
int bitRateOf(int version, int layer, int index) {
  if (layer == 0) return 0;
  if (version == 1) return kBitRates[layer - 1][index];
  return kBitRates[layer == 1 ? 3 : 4][index];
}

// Needs third <= 0xEF, which keeps the bit-rate index within 0..14. For FF FB 90 00: version 1,
// layer 3, index 9, so 128 kbit/s, 44100 Hz, two channels and 16000 bytes per second.
void fillFromBytes(Mp3Info& info, int second, int third, int fourth) {
  info.version = (second & 0x08) != 0 ? 1 : 2;
  info.layer = kLayers[(second >> 1) & 3];
  int bitRateIndex = (third >> 4) & 0x0F;
  info.sampleRate = kSampleRates[info.version - 1][(third >> 2) & 3];
  info.channels = ((fourth >> 6) & 3) == 3 ? 1 : 2;
  info.bitRate = bitRateOf(info.version, info.layer, bitRateIndex);
  info.bytesPerSecond = info.bitRate * 125;
}

}  // namespace

bool parseMp3Header(Mp3Info& info, const unsigned char header[4]) {
  if (header[0] != 0xFF || header[1] < 0xF0 || header[2] > 0xEF) return false;
  fillFromBytes(info, header[1], header[2], header[3]);
  // fileSize keeps its earlier value, so mp3Seconds depends on what the caller put there.
  info.headerOffset = 0;
  return true;
}

void mp3Info(Mp3Info& info, const char* path) {
  FileHandle file(fopen(path, "rb"));
  if (!file) throw new Exception(String::empty + "Cannot open " + path);
  FILE* in = file.get();
  // Counts the bytes rejected so far: for 41 FF 10 FF FB 90 it goes 1, then 3, the position of the
  // accepted 0xFF.
  int offset = 0;
  int second = 0, third = 0;
  for (;;) {
    int first = getc(in);
    if (first == EOF) throw new Exception("is not a MP3");
    if (first != 0xFF) {
      offset += 1;
      continue;
    }
    second = getc(in);
    if (second == EOF) throw new Exception("is not a MP3");
    if (second < 0xF0) {
      offset += 2;
      continue;
    }
    third = getc(in);
    if (third == EOF) throw new Exception("is not a MP3");
    if (third > 0xEF) {
      offset += 3;
      continue;
    }
    break;
  }
  int fourth = getc(in);
  // A file ending after three header bytes is still accepted, and reads as two channels.
  if (fourth == EOF) fourth = 0;
  fillFromBytes(info, second, third, fourth);
  info.headerOffset = offset;
  struct stat status;
  info.fileSize = fstat(fileno(in), &status) != 0 ? 0
                  : status.st_size > INT32_MAX   ? INT32_MAX
                                                 : static_cast<int>(status.st_size);
}

int mp3Seconds(const Mp3Info& info) {
  return info.bytesPerSecond > 0 ? info.fileSize / info.bytesPerSecond : 0;
}

}  // namespace vel
