// TrackConverter is what a session needs of an audio converter: the object
// that turns the uploaded bytes of an MP3, Ogg Vorbis or WAV track into CD
// audio while they arrive, running a decoder child process. The session
// owns the converter of the audio track being uploaded and destroys it when
// the track is closed (the destructor ends the decoder).
//
// Converters are made by the factory installed with
// Session::setConverterFactory, the real decoders (AudioToWAV) unless
// another one is installed; with none, audio track types are refused with
// "no audio converter for <type> tracks".
#pragma once

#include <cstdio>

namespace vel {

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
  // Writes the 44-byte WAV header at offset 0 of `file` and flushes.
  virtual void writeHeader(FILE* file) = 0;
};

// Makes and starts the converter of track type `type` ("wav", "mp3" or
// "ogg", any case). Returns a new converter owned by the caller; throws
// when the decoder cannot be set up.
using ConverterFactory = TrackConverter* (*)(const char* type);

}  // namespace vel
