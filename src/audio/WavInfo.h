// WavInfo holds the fields of the canonical 44-byte WAV header that the
// file list and the session use: format, channels, sample rate, byte rate,
// block align, data size. wavInfo fills it; a plain value owned by the
// caller.
#pragma once

namespace vel {

struct WavInfo {
  int format = 0;
  int channels = 0;
  int sampleRate = 0;
  int byteRate = 0;
  int blockAlign = 0;
  int dataSize = 0;
};

// Reads the header of `path` into `info`. Throws "Cannot open " + path,
// "is not a WAV" (short file, no "RIFF"/"WAVE"), "has an invalid format"
// (format other than 1, PCM).
void wavInfo(WavInfo& info, const char* path);
// The same on 44 header bytes in memory.
void parseWavHeader(WavInfo& info, const unsigned char* header, int length);
// Playing time in whole seconds: data size / byte rate, 0 when the byte
// rate is not above 0.
int wavSeconds(const WavInfo& info);
// True for 2 channels, 16 bits per sample and 44100 Hz: CD audio.
bool isCDFormat(const WavInfo& info);
// wavInfo and isCDFormat of the file at `path` (throws as wavInfo does).
bool isCDFormatFile(const char* path);

}  // namespace vel
