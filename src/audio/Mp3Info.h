// Mp3Info is what the file list and the session learn from the first frame
// header of an MPEG audio file: version, layer, bit rate, sample rate and
// channels, plus the file size, enough to show a playing time without
// decoding. mp3Info fills it; the record is a plain value owned by the
// caller.
#pragma once

namespace vel {

struct Mp3Info {
  int channels = 0;
  int sampleRate = 0;
  int bytesPerSecond = 0;
  int fileSize = 0;
  int headerOffset = 0;
  int version = 0;
  int layer = 0;
  int bitRate = 0;
};

// Reads the first frame header of `path` into `info`. Throws "Cannot open
// " + path, "is not a MP3" when no frame header comes before the end.
void mp3Info(Mp3Info& info, const char* path);
// The same on four header bytes already in memory (no file size, offset 0);
// false when they are not a frame header.
bool parseMp3Header(Mp3Info& info, const unsigned char header[4]);
// Playing time in whole seconds: file size / bytes per second, 0 when the
// divisor is not above 0.
int mp3Seconds(const Mp3Info& info);

}  // namespace vel
