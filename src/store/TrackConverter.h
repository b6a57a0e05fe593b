// TrackConverter is what a session needs of an audio converter: the object
// that turns the uploaded bytes of an MP3, Ogg Vorbis or WAV track into CD
// audio while they arrive, running a decoder child process. The session
// owns the converter of the audio track being uploaded and destroys it when
// the track is closed (the destructor ends the decoder).
//
// Converters are made by the factory installed with
// Session::setConverterFactory; the daemon installs the real decoders
// (installAudioConverters, audio/AudioToWAV.h) at service set-up, before
// any connection exists. With none, audio track types are refused with
// "no audio converter for <type> tracks". The store never includes the
// audio folder: what it needs of WAV files comes through this seam too.
#pragma once

#include <cstdio>

namespace vel {

// The size of the WAV header that starts every audio track file.
constexpr int kTrackHeaderSize = 44;

class TrackConverter {
 public:
  virtual ~TrackConverter() = default;

  // The stream the next announced bytes come from.
  virtual void setInput(FILE* input) = 0;
  // The client announced `length` more bytes of the track.
  virtual void addInput(int length) = 0;
  // No more input will come.
  virtual void endOfInput() = 0;
  // Runs the decoder until a block of output is ready; returns its length
  // with *out pointing at it (valid until the next call), 0 when the
  // announced input is used up (more may come) or, after endOfInput, when
  // everything was delivered. Throws "unexpected end of inStream",
  // "unexpected end of converter"; the first block starts with 44
  // placeholder bytes for the header.
  virtual int getData(const char** out) = 0;
  // Writes the 44-byte WAV header at offset 0 of the open file
  // `descriptor` (not opened with O_APPEND).
  virtual void writeHeader(int descriptor) = 0;
  // The decoder's result once its output has ended (1000 + N when signal N
  // ended it, as Process::getResult gives it); -1 before, or without a
  // decoder.
  virtual int getConverterResult() { return -1; }
};

// Makes and starts the converter of track type `type` ("wav", "mp3" or
// "ogg", any case). Returns a new converter owned by the caller; throws
// when the decoder cannot be set up.
using ConverterFactory = TrackConverter* (*)(const char* type);

// True when the WAV file at `path` already holds CD audio (44100 Hz,
// 16 bits, stereo), so that it can be linked without decoding; throws when
// the file is no usable WAV. Installed with Session::setCDFormatCheck.
using CDFormatCheck = bool (*)(const char* path);

}  // namespace vel
